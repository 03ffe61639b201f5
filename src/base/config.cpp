#include "base/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace velmo::base {

ClientConfig Cfg;

namespace {
bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "true" || s == "yes";
}
}  // namespace

void initCfg() {
  Cfg.LogLevel = "Info";
  Cfg.CompatMode = true;
  Cfg.AgentName = "vpn-desktop";
  Cfg.AgentVersion = kAgentVersion;
  Cfg.InsecureSkipVerify = envFlag("VELMO_INSECURE_SKIP_VERIFY");
  Cfg.NoDTLS = envFlag("VELMO_NO_DTLS");
  if (const char* lvl = std::getenv("VELMO_LOG_LEVEL"); lvl != nullptr && *lvl != '\0') Cfg.LogLevel = lvl;
  Cfg.TunQueues = tunQueuesFrom(std::getenv("VELMO_TUN_QUEUES"), std::thread::hardware_concurrency());
}

int tunQueuesFrom(const char* text, unsigned cores) {
  if (text != nullptr) {
    int v = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, v);
    if (ec == std::errc() && at == end && v >= 1 && v <= 16) return v;
  }
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

}  // namespace velmo::base
