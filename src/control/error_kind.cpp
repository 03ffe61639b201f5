#include "control/error_kind.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace velmo::control {

namespace {

bool has(std::string_view text, std::string_view part) {
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

template <size_t N>
bool hasAny(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(text, p); });
}

// The texts of our socket, resolver and TLS layers when the peer is not
// there or went away (auth/tls_conn.cpp, auth/http_get.cpp, the system's strerror).
constexpr std::array<std::string_view, 10> kUnreachable{
    "dial tcp",
    "lookup ",
    "no route to host",
    "connection refused",
    "network is unreachable",
    "host is unreachable",
    "connection reset",
    "broken pipe",
    "no connection to the gateway",
    "use of closed network connection",
};

bool endOfStream(std::string_view text) {
  return text == "EOF" || (text.size() > 5 && text.substr(text.size() - 5) == ": EOF");
}

}  // namespace

std::string_view KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::GatewayUnreachable:
      return "gateway_unreachable";
    case ErrorKind::LoginRefused:
      return "login_refused";
    case ErrorKind::TunnelRefused:
      return "tunnel_refused";
    case ErrorKind::CertUntrusted:
      return "cert_untrusted";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::MgmtUnreachable:
      return "mgmt_unreachable";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Other:
      break;
  }
  return "other";
}

ErrorKind ClassifyError(ConnectStep step, std::string_view text) {
  if (has(text, "connection cancelled")) return ErrorKind::Cancelled;
  if (has(text, "failed to verify certificate") || has(text, "certificate verify failed"))
    return ErrorKind::CertUntrusted;
  // A dial that timed out never reached the gateway: unreachable, not slow.
  if (has(text, "dial tcp")) return ErrorKind::GatewayUnreachable;
  if (has(text, "i/o timeout") || has(text, "timed out")) return ErrorKind::Timeout;
  if (step == ConnectStep::LocalInterface || hasAny(text, kUnreachable) || endOfStream(text))
    return ErrorKind::GatewayUnreachable;
  switch (step) {
    case ConnectStep::Init:
      return has(text, "auth error") ? ErrorKind::LoginRefused : ErrorKind::Other;
    case ConnectStep::Password:
      return ErrorKind::LoginRefused;
    case ConnectStep::Tunnel:
      return ErrorKind::TunnelRefused;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace velmo::control
