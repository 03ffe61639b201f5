/*
 * Writes the new contents to a temporary file in the target's own folder and renames it over the
 * target as the last step; a failure once the temporary exists removes it and leaves the target as
 * it was.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmo::base {

namespace {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view contents, const ReplaceOptions& options) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail("cannot write " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, options.mode) == 0 && writeAll(fd, contents);
  if (ok && options.mtime) {
    // Set after the writing, since a later write would move the modification time again.
    const timespec times[2] = {{.tv_sec = *options.mtime, .tv_nsec = 0}, {.tv_sec = *options.mtime, .tv_nsec = 0}};
    ok = ::futimens(fd, times) == 0;
  }
  if (ok && options.sync) ok = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno, so that the first failure is the one reported.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    return Fail("cannot write " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace velmo::base
