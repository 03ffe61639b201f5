#include "bridge/page_address.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/env_settings.h"

#ifndef VELMO_DEFAULT_SERVER_URL
#define VELMO_DEFAULT_SERVER_URL "https://mgmt.velmo.example"
#endif

namespace velmo::bridge {

namespace {

// An absolute http(s) address without spaces or control characters; anything
// else in the environment is ignored rather than handed to the page.
bool plausibleServerUrl(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  if (url.size() > 512) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  return true;
}

// RFC 3986 unreserved characters stay, everything else is %XX.
std::string percentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string ManagementServerUrl() {
  if (const std::string& v = base::Env().ServerUrl; plausibleServerUrl(v)) return v;
  return VELMO_DEFAULT_SERVER_URL;
}

std::string FileServerOrigin(int filePort) { return fmt::format("http://127.0.0.1:{}", filePort); }

std::string BridgeUrl(int bridgePort, std::string_view token) {
  return fmt::format("ws://127.0.0.1:{}/bridge?token={}", bridgePort, token);
}

std::string PageAddress(int filePort, int bridgePort, std::string_view token, std::string_view serverUrl) {
  std::string out = fmt::format("http://127.0.0.1:{}/#/login?bridge={}", filePort, token);
  if (bridgePort != kBridgePort) out += fmt::format("&bridgePort={}", bridgePort);
  if (!serverUrl.empty()) out += "&server=" + percentEncode(serverUrl);
  return out;
}

std::string InjectedScript(int bridgePort, std::string_view token, std::string_view serverUrl) {
  // Values go through the JSON encoder so no text can break out of the literal.
  nlohmann::json value{{"url", BridgeUrl(bridgePort, token)}, {"token", std::string(token)}, {"port", bridgePort}};
  if (!serverUrl.empty()) value["serverUrl"] = std::string(serverUrl);
  return fmt::format(
      "Object.defineProperty(window, \"velmoBridge\", "
      "{{value: Object.freeze({}), writable: false, configurable: false}});",
      value.dump());
}

}  // namespace velmo::bridge
