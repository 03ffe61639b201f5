/*
 * Keeps the process-wide configuration record and fills it from fixed values and a few environment
 * variables.
 */
#include "base/config.h"

#include <cstdlib>
#include <string_view>

namespace velmo::base {

ClientConfig Cfg;

namespace {
// Matches are exact and case-sensitive: TRUE, on or an empty value all count as false.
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
}

}  // namespace velmo::base
