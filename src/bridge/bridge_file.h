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

// Writes the file whole or not at all: a 0600 temporary file beside it,
// renamed over it. Makes the folder (0700) when it is missing.
base::Status WriteBridgeFile(const std::string& path, int port, const std::string& token);

// Removes the file at shutdown, so a stale token does not outlive the core.
void RemoveBridgeFile(const std::string& path);

// The same inside the data folder dirfd (velmoDir names it in messages).
base::Status WriteBridgeFileAt(int dirfd, const std::string& velmoDir, int port, const std::string& token);
void RemoveBridgeFileAt(int dirfd);

}  // namespace velmo::bridge
