/*
 * Builds loopback addresses and a start-up script from the ports and token passed in, keeping no
 * state. The script embeds BridgeUrl's result, so both name the same socket address.
 */
#include "shell/page_address.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace velmo::shell {

std::string FileServerOrigin(int filePort) { return fmt::format("http://127.0.0.1:{}", filePort); }

std::string BridgeUrl(int bridgePort, std::string_view token) {
  return fmt::format("ws://127.0.0.1:{}/bridge?token={}", bridgePort, token);
}

std::string PageAddress(int filePort, int bridgePort, std::string_view token) {
  std::string out = fmt::format("http://127.0.0.1:{}/#/login?bridge={}", filePort, token);
  if (bridgePort != kBridgePort) out += fmt::format("&bridgePort={}", bridgePort);
  return out;
}

std::string InjectedScript(int bridgePort, std::string_view token) {
  // Values go through the JSON encoder so no text can break out of the literal.
  nlohmann::json value{{"url", BridgeUrl(bridgePort, token)}, {"token", std::string(token)}, {"port", bridgePort}};
  // Doubled braces are literal to fmt, so only the single pair takes the JSON. Freezing locks the
  // object's fields; the two false flags lock the window property itself.
  return fmt::format(
      "Object.defineProperty(window, \"velmoBridge\", "
      "{{value: Object.freeze({}), writable: false, configurable: false}});",
      value.dump());
}

}  // namespace velmo::shell
