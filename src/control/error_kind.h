// The few kinds of failure the window names in the user's language. The raw
// text stays what the log and the window's details line show; the kind only
// picks the sentence in front of it.
#pragma once

#include <string_view>

namespace velmo::control {

enum class ErrorKind {
  GatewayUnreachable,
  LoginRefused,
  TunnelRefused,
  CertUntrusted,
  Timeout,
  MgmtUnreachable,  // the page's own HTTP client reports it; the core never does
  Cancelled,
  Other,
};

// Where a connection was when it failed: the same text means different things
// at the login and at the tunnel request ("503 Service Unavailable").
enum class ConnectStep {
  LocalInterface,  // no default route: the host's network is down
  Init,            // certificate download, TLS to the gateway, "init" exchange
  Password,        // the "auth-reply" exchange
  Tunnel,          // the tunnel request
  Running,         // an established tunnel that ended
};

// The wire name of a kind ("gateway_unreachable", ...).
std::string_view KindName(ErrorKind k);
// Pure: the kind of the failure text met at step.
ErrorKind ClassifyError(ConnectStep step, std::string_view text);

}  // namespace velmo::control
