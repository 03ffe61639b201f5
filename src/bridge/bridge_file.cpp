#include "bridge/bridge_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/replace_file.h"

namespace velmo::bridge {

std::string BridgeFilePath(const std::string& velmoDir) { return velmoDir + "/bridge.json"; }

base::Status WriteBridgeFileAt(int dirfd, const std::string& velmoDir, int port, const std::string& token) {
  const std::string text = nlohmann::json{{"port", port}, {"token", token}}.dump();
  return base::ReplaceFileAt(dirfd, "bridge.json", text, {.mode = 0600, .sync = true}, BridgeFilePath(velmoDir));
}

void RemoveBridgeFileAt(int dirfd) { ::unlinkat(dirfd, "bridge.json", 0); }

}  // namespace velmo::bridge
