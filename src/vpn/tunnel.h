// The tunnel request: a CONNECT for "/CSCOSSLC/tunnel" on the login's TLS
// connection, and the ConnSession built from the gateway's answer.
//
//   initTunnel ─► CONNECT (Cookie, MTU, local address, master secret, suites)
//              ◄─ 200 + X-CSTP-* / X-DTLS-* headers ─► Grant (completed, checked) ─► ConnSession (current)
//              ─► bringUp: device, routes, channels, timers
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "session/session.h"

namespace velmo::vpn {

// Extra headers of the tunnel request, written on the wire as spelled here.
extern std::map<std::string, std::string> reqHeaders;

// Fills reqHeaders and a fresh PreMasterSecret of Sess.
base::Status initTunnel();

// The request and the answer: a new ConnSession, complete and current in
// Sess. On a transport failure or a status other than 200 the gateway
// connection is closed and no ConnSession is made.
base::Result<std::shared_ptr<session::ConnSession>> negotiateTunnel();

// negotiateTunnel, then bringUp. Runs on the connection manager's task; one
// tunnel request at a time.
base::Status SetupTunnel();

// The diagnostic form of a request header table, secrets masked.
std::string describeHeaders(const std::map<std::string, std::string>& headers);

}  // namespace velmo::vpn
