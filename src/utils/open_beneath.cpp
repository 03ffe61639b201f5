/*
 * Walks a relative path one openat at a time, holding at most one intermediate folder open, so a
 * part swapped for a link fails instead of being followed.
 */
#include "utils/open_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmo::utils {

int OpenBeneathWalk(int dirfd, const std::string& rel, int flags) {
  int cur = dirfd;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part also means a leading, doubled or trailing slash.
    if (part.empty() || part == "." || part == "..") {
      if (cur != dirfd) ::close(cur);
      errno = EINVAL;
      return -1;
    }
    const bool last = slash == std::string::npos;
    int next = ::openat(cur, part.c_str(),
                        last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Saved first, since the close below may overwrite errno.
    const int e = errno;
    if (cur != dirfd) ::close(cur);
    if (next < 0) {
      errno = e;
      return -1;
    }
    if (last) return next;
    cur = next;
    start = slash + 1;
  }
}

}  // namespace velmo::utils
