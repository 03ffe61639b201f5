/*
 * Replaces a file by writing a temporary one in the same folder and renaming it over the name,
 * which keeps the rename on one file system. ReplaceFile opens the folder and leaves the work to
 * ReplaceFileAt, which does every step through that descriptor and removes the temporary file on
 * failure.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace velmo::base {

std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string s;
  // sizeof counts the terminating NUL, which must not be picked, hence the minus one.
  for (int i = 0; i < 6; ++i) s += kChars[random() % (sizeof kChars - 1)];
  return s;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status ReplaceFileAt(int dirfd, const std::string& name, std::string_view contents, const ReplaceOptions& options,
                     const std::string& path) {
  // A fresh name beside it, made with O_EXCL: nothing planted is reused.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = name + "." + RandomSuffix();
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is worth another try; other errors end the loop with errno intact.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail("cannot write " + path + ": " + std::strerror(errno));
  // The umask can narrow the mode given to openat, so fchmod sets it exactly.
  bool ok = ::fchmod(fd, options.mode) == 0 && WriteAll(fd, contents);
  if (ok && options.mtime) {
    // Set after the contents, since writing would move the modification time again.
    const timespec times[2] = {{.tv_sec = *options.mtime, .tv_nsec = 0}, {.tv_sec = *options.mtime, .tv_nsec = 0}};
    ok = ::futimens(fd, times) == 0;
  }
  if (ok && options.sync) ok = ::fsync(fd) == 0;
  // Saved now because the close and unlink below may change errno.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail("cannot write " + path + ": " + std::strerror(err));
  }
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view contents, const ReplaceOptions& options) {
  const size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return Fail("cannot write " + path + ": " + std::strerror(errno));
  Status st = ReplaceFileAt(dirfd, path.substr(slash == std::string::npos ? 0 : slash + 1), contents, options, path);
  ::close(dirfd);
  return st;
}

}  // namespace velmo::base
