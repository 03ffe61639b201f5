/*
 * Fills in the two common request headers from the shared configuration. The fallback agent name
 * is stored back into Cfg, so later readers see it too.
 */
#include "utils/common_header.h"

#include <fmt/core.h>

#include "base/config.h"
#include "utils/text.h"

namespace velmo::utils {

void SetCommonHeader(std::map<std::string, std::string>& headers) {
  auto& cfg = base::Cfg;
  if (cfg.CompatMode || cfg.AgentName.empty()) cfg.AgentName = "vpn-desktop";
  headers["User-Agent"] = fmt::format("{} {} {}", cfg.AgentName, FirstUpper(PlatformLabel()), cfg.AgentVersion);
  headers["Content-Type"] = "application/xml";
}

}  // namespace velmo::utils
