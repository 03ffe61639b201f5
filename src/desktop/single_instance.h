// One running core per user: an exclusive flock on ~/.velmo/velmo.lock,
// held for the life of the process. The kernel drops it when the process
// ends, however it ends, so a crash leaves no stale lock.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace velmo::desktop {

// Holds the lock while it lives; move-only.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

// "<velmoDir>/velmo.lock".
std::string InstanceLockPath(const std::string& velmoDir);

// The lock on velmo.lock inside the data folder dirfd when this process is
// the one instance; nothing when another process holds it; an error when
// the lock file cannot be opened: a link there is refused, a file someone
// else owns too (or they could hold the lock). The file is opened
// close-on-exec, so programs the core runs do not keep it.
base::Result<std::optional<InstanceLock>> AcquireSingleInstanceAt(int dirfd, const std::string& velmoDir);

// A second start: asks the running core, found through bridge.json in the
// data folder dirfd, to bring its window to the front ("window.show" over
// its bridge).
base::Status BringRunningToFrontAt(int dirfd, const std::string& velmoDir);

}  // namespace velmo::desktop
