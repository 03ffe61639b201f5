/*
 * Publishes a port and token as a JSON file with mode 0600. The text goes to a temporary sibling,
 * which is flushed and closed before it is renamed over the target, so a reader finds either the
 * old content or the whole new one. Missing parent folders are made first, and a failure after the
 * temporary exists removes it.
 */
#include "shell/bridge_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace velmo::shell {

namespace {

// Recursion makes ancestors first: with only a present, a/b/c creates b, then c. It ends at an
// existing folder or an empty path.
base::Status makeFolder(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto st = makeFolder(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  return {};
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the text; the next one continues after it.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string BridgeFilePath(const std::string& velmoDir) { return velmoDir + "/bridge.json"; }

base::Status WriteBridgeFile(const std::string& path, int port, const std::string& token) {
  const std::filesystem::path target(path);
  if (auto st = makeFolder(target.parent_path()); !st) return st;
  // A sibling name keeps the rename within one folder, which it needs to be atomic.
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return base::Fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  const std::string text = nlohmann::json{{"port", port}, {"token", token}}.dump();
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  // Saved now because close and unlink may overwrite errno before the message is built.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename replaces a link planted at the name; it never writes through it.
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    return base::Fail(fmt::format("cannot write {}: {}", path, std::strerror(err)));
  }
  return {};
}

void RemoveBridgeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace velmo::shell
