// The gateway's question to the lab's management server, for scenarios with
// "password_check": "mgmt": is this password a token it issued to this
// account, and still valid? Asked over the gateway namespace's loopback.
#pragma once

#include <string>

namespace velmo::lab {

// "ok", or the reason the token is refused ("expired", "unknown",
// "other account", "unreachable: …"). Blocks for at most a few seconds.
std::string CheckMgmtToken(const std::string& hostPort, const std::string& account, const std::string& token);

}  // namespace velmo::lab
