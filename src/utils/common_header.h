// The headers every request to the gateway carries.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmo::utils {

// Sets "User-Agent" ("<AgentName> <Platform> <AgentVersion>", e.g.
// "vpn-desktop Darwin_amd64 1.0.0") and "Content-Type" ("application/xml"),
// replacing earlier values. With CompatMode on, or no AgentName, the agent
// name becomes "vpn-desktop" in Cfg.
void SetCommonHeader(std::map<std::string, std::string>& headers);

// The build's platform label: "darwin_amd64", "linux_amd64". One per OS file.
std::string_view PlatformLabel();

}  // namespace velmo::utils
