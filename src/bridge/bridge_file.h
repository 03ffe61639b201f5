// ~/.velmo/bridge.json: how local tools and tests find the bridge.
//
//   {"port":30500,"token":"…"}
//
// It holds the launch token, so only its owner may read it (mode 0600).
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::bridge {

// "<velmoDir>/bridge.json".
std::string BridgeFilePath(const std::string& velmoDir);

// Writes the file inside the data folder dirfd (velmoDir names it in
// messages) whole or not at all: a 0600 temporary file beside it, renamed
// over it.
base::Status WriteBridgeFileAt(int dirfd, const std::string& velmoDir, int port, const std::string& token);

// Removes the file at shutdown, so a stale token does not outlive the core.
void RemoveBridgeFileAt(int dirfd);

}  // namespace velmo::bridge
