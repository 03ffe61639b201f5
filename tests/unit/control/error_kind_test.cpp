// The failure kinds the window names, from the texts our layers really give
// (copied from the failures seen against the lab: dial, TLS, login, tunnel).
#include <gtest/gtest.h>

#include "control/error_kind.h"

using velmo::control::ClassifyError;
using velmo::control::ConnectStep;
using velmo::control::ErrorKind;
using velmo::control::KindName;

// The kind depends on the step and the text together. A "403 Forbidden" during Init is a refused
// login, while a "401" during Tunnel is a refused tunnel. The operation named in the text counts
// too: "i/o timeout" after "dial" means the gateway was not reached, after "read" it is a Timeout.
TEST(ErrorKind, ClassifiesTheTextsOfEachStep) {
  struct Case {
    ConnectStep step;
    const char* text;
    ErrorKind want;
  };
  // Texts that fit no rule, the empty one included, have to come out as Other. A 404 for the
  // certificate file is such a case, so an HTTP status alone does not make a refusal.
  const Case cases[] = {
      {ConnectStep::Init, "dial tcp4 198.18.2.99:443: connect: No route to host", ErrorKind::GatewayUnreachable},
      {ConnectStep::Init, "dial tcp4 198.18.2.2:443: connect: Connection refused", ErrorKind::GatewayUnreachable},
      // A dial that times out (no ARP answer, a silent filter) never reached the gateway.
      {ConnectStep::Init, "dial tcp4 198.18.2.99:443: i/o timeout", ErrorKind::GatewayUnreachable},
      {ConnectStep::Init, "lookup vpn.corp.test: Name or service not known", ErrorKind::GatewayUnreachable},
      {ConnectStep::Init, "tls: failed to verify certificate: self-signed certificate in certificate chain",
       ErrorKind::CertUntrusted},
      {ConnectStep::Init, "Get \"https://198.18.2.2:8000/missing.p12\": 404 Not Found", ErrorKind::Other},
      {ConnectStep::Init, "auth error 403 Forbidden", ErrorKind::LoginRefused},
      {ConnectStep::Init, "read tcp 198.18.2.2:443: i/o timeout", ErrorKind::Timeout},
      {ConnectStep::Password, "Login failed.", ErrorKind::LoginRefused},
      {ConnectStep::Password, "available user groups are: staff guests", ErrorKind::LoginRefused},
      {ConnectStep::Password, "EOF", ErrorKind::GatewayUnreachable},
      {ConnectStep::Tunnel, "503 Service Unavailable", ErrorKind::TunnelRefused},
      {ConnectStep::Tunnel, "401 Cookie is not acceptable", ErrorKind::TunnelRefused},
      {ConnectStep::Tunnel, "read tcp 198.18.2.2:443: Connection reset by peer", ErrorKind::GatewayUnreachable},
      {ConnectStep::Running, "EOF", ErrorKind::GatewayUnreachable},
      {ConnectStep::Running, "read tcp 198.18.2.2:443: i/o timeout", ErrorKind::Timeout},
      {ConnectStep::Running, "tls receive disconnect", ErrorKind::Other},
      {ConnectStep::Running, "", ErrorKind::Other},
      {ConnectStep::LocalInterface, "no default route", ErrorKind::GatewayUnreachable},
      // A user's disconnect during the attempt wins over whatever the cut connection said.
      {ConnectStep::Init, "connection cancelled: use of closed network connection", ErrorKind::Cancelled},
      {ConnectStep::Password, "connection cancelled", ErrorKind::Cancelled},
  };
  // Names are compared instead of enum values, so a failed row prints readable kinds. This relies
  // on each kind having a name of its own, which the test below pins.
  for (const auto& c : cases)
    EXPECT_EQ(KindName(ClassifyError(c.step, c.text)), KindName(c.want)) << c.text << " at step " << int(c.step);
}

// The names are spelled out as literals, so renaming or reordering the enum cannot silently change
// the strings. A new kind needs its line here.
TEST(ErrorKind, WireNames) {
  EXPECT_EQ(KindName(ErrorKind::GatewayUnreachable), "gateway_unreachable");
  EXPECT_EQ(KindName(ErrorKind::LoginRefused), "login_refused");
  EXPECT_EQ(KindName(ErrorKind::TunnelRefused), "tunnel_refused");
  EXPECT_EQ(KindName(ErrorKind::CertUntrusted), "cert_untrusted");
  EXPECT_EQ(KindName(ErrorKind::Timeout), "timeout");
  // No row of the table above expects this kind; only its name is checked here.
  EXPECT_EQ(KindName(ErrorKind::MgmtUnreachable), "mgmt_unreachable");
  EXPECT_EQ(KindName(ErrorKind::Cancelled), "cancelled");
  EXPECT_EQ(KindName(ErrorKind::Other), "other");
}
