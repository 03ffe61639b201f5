// One client connection from accept to close: TLS handshake, the login
// requests, then the tunnel request and, once it is granted, the tunnel.
#pragma once

#include <memory>

#include "recorder.h"
#include "registry.h"
#include "scenario.h"
#include "tls_conn.h"

namespace velmo::lab {

struct GatewayEnv {
  const Scenario& scenario;
  Registry& registry;
  Recorder& recorder;
  Counters& counters;
};

// Runs on the connection's own thread; returns when the connection is done.
void ServeConnection(int connId, std::shared_ptr<TlsConn> conn, GatewayEnv env);

}  // namespace velmo::lab
