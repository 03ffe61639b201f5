// The login to the gateway: the "init" exchange, then the "auth-reply"
// exchange that yields the session token, over one TLS connection that the
// tunnel request and the TLS data channel then keep using.
//
//   InitAuth ─► InitConn: ParseP12, dial, POST "init"   ─► AuthPath, opaque
//               PasswordAuth: POST "auth-reply" (≤ 2)     ─► Sess.SessionToken
//
// One attempt at a time, on the connection manager's task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/profile.h"
#include "auth/tls_conn.h"
#include "base/error.h"
#include "proto/buf_reader.h"
#include "proto/dtd.h"

namespace velmo::auth {

// The TCP connect and the TLS handshake together get this long.
inline constexpr std::chrono::seconds kDialTimeout{6};

// Every read of the login and the tunnel request must come within this of
// the dial: a gateway that accepts and then stays silent would otherwise hold
// the attempt for ever. The data channel sets its own deadline on its first
// read. A setting so tests need not wait the full time (also from the
// environment, see login.cpp).
extern std::chrono::milliseconds LoginReadTimeout;

// The gateway connection of the latest attempt and the one reader every read
// of it goes through (bytes behind an answer may already sit in its buffer).
// Null before the first attempt and after a failed dial. Any thread may take
// them; a taken reader keeps its connection alive.
std::shared_ptr<TlsConn> Conn();
std::shared_ptr<proto::BufReader> BufR();
// Closes the current connection, if any. Any thread.
void CloseConn();

// The "webvpn" cookie of a final login answer that carried no session-token;
// empty when none. Never logged.
extern std::string WebVpnCookie;

// Clears WebVpnCookie, then InitConn.
base::Status InitAuth();
// Client certificate, a fresh connection (closing the previous one) and the
// "init" exchange; records the form action and opaque data in Prof. A gateway
// that logs the client in by its certificate alone answers "complete" here;
// its token is then stored at once and PasswordAuth sends nothing.
base::Status InitConn();
// The "auth-reply" exchange (repeated once when the gateway asks again
// without an error) and the session token in Sess.
base::Status PasswordAuth();
// One request on Conn: typ 0 posts the "init" document, any other the
// "auth-reply" document, to path; the answer goes into dtd.
base::Status tplPost(int typ, const std::string& path, proto::DTD& dtd);

}  // namespace velmo::auth
