// macOS: no accept4. The flags are set after the call, under the fork lock
// so that no child starts in between; SO_NOSIGPIPE stands in for the send
// flag macOS lacks.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "bridge/accept_connection.h"
#include "utils/fork_lock.h"

namespace velmo::bridge {

namespace {
constexpr int kSoNoSigPipe = 0x1022;  // SO_NOSIGPIPE of <sys/socket.h>
}  // namespace

int AcceptConnection(int listenFd) {
  std::shared_lock lock(utils::ForkLock());
  const int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return fd;
  const int one = 1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, kSoNoSigPipe, &one, sizeof one) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace velmo::bridge
