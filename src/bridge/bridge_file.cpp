#include "bridge/bridge_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/replace_file.h"

namespace velmo::bridge {

namespace {

base::Status makeFolder(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto st = makeFolder(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  return {};
}

}  // namespace

std::string BridgeFilePath(const std::string& velmoDir) { return velmoDir + "/bridge.json"; }

base::Status WriteBridgeFile(const std::string& path, int port, const std::string& token) {
  const std::filesystem::path target(path);
  if (auto st = makeFolder(target.parent_path()); !st) return st;
  const std::string text = nlohmann::json{{"port", port}, {"token", token}}.dump();
  return base::ReplaceFile(path, text, {.mode = 0600, .sync = true});
}

void RemoveBridgeFile(const std::string& path) { ::unlink(path.c_str()); }

base::Status WriteBridgeFileAt(int dirfd, const std::string& velmoDir, int port, const std::string& token) {
  const std::string text = nlohmann::json{{"port", port}, {"token", token}}.dump();
  return base::ReplaceFileAt(dirfd, "bridge.json", text, {.mode = 0600, .sync = true}, BridgeFilePath(velmoDir));
}

void RemoveBridgeFileAt(int dirfd) { ::unlinkat(dirfd, "bridge.json", 0); }

}  // namespace velmo::bridge
