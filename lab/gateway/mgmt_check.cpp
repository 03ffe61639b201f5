/*
 * Posts the account and token as JSON to the management server and reduces the outcome to one
 * string: "ok", the server's reason for refusing, or "unreachable: …" when no usable answer came
 * back.
 */
#include "mgmt_check.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace velmo::lab {

std::string CheckMgmtToken(const std::string& hostPort, const std::string& account, const std::string& token) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return "unreachable: bad address " + hostPort;
  int port = 0;
  try {
    port = std::stoi(hostPort.substr(colon + 1));
  } catch (...) {
    return "unreachable: bad address " + hostPort;
  }
  httplib::Client c(hostPort.substr(0, colon), port);
  c.set_connection_timeout(3);
  c.set_read_timeout(3);
  c.set_write_timeout(3);
  auto res =
      c.Post("/lab/token_check", nlohmann::json{{"account", account}, {"token", token}}.dump(), "application/json");
  if (!res) return "unreachable: " + httplib::to_string(res.error());
  if (res->status != 200) return "unreachable: status " + std::to_string(res->status);
  // With exceptions turned off, a malformed body yields a discarded value. Arrays and plain values
  // are refused too, since value() throws on them.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "unreachable: not JSON";
  if (j.value("valid", false)) return "ok";
  return j.value("reason", "refused");
}

}  // namespace velmo::lab
