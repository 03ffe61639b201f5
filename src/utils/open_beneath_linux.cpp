/*
 * Opens the whole path in one openat2 call, falling back to the part-by-part walk when the kernel
 * cannot take that call.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "utils/open_beneath.h"

namespace velmo::utils {

int OpenBeneath(int dirfd, const std::string& rel, int flags) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_NOFOLLOW | O_CLOEXEC);
  // A link anywhere in rel fails with ELOOP, which goes straight to the caller without trying the
  // walk.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Older kernels, or a sandbox that filters the call: the walk.
  if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
#endif
  return OpenBeneathWalk(dirfd, rel, flags);
}

}  // namespace velmo::utils
