#include "utils/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "utils/common_header.h"
#include "utils/fork_lock.h"

namespace velmo::utils {

std::string_view PlatformLabel() { return "darwin_amd64"; }

}  // namespace velmo::utils

namespace velmo::utils::platform {

namespace {

// The socket option of <sys/socket.h> that keeps a send to a closed peer
// from raising SIGPIPE.
constexpr int kSoNoSigPipe = 0x1022;

bool addFlag(int fd, int getCmd, int setCmd, int flag) {
  int flags = ::fcntl(fd, getCmd);
  return flags >= 0 && ::fcntl(fd, setCmd, flags | flag) == 0;
}

// Marks fds close-on-exec and, when nonBlocking, non-blocking; closes them
// all and keeps errno on a failure.
int finish(std::span<const int> fds, bool nonBlocking) {
  for (int fd : fds) {
    if (addFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC) && (!nonBlocking || addFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK)))
      continue;
    int e = errno;
    for (int f : fds) ::close(f);
    errno = e;
    return -1;
  }
  return 0;
}

void noSigPipe(std::span<const int> fds) {
  int one = 1;
  for (int fd : fds) (void)::setsockopt(fd, SOL_SOCKET, kSoNoSigPipe, &one, sizeof one);
}

}  // namespace

// No batch calls: one recvmsg per datagram while datagrams are there.
int RecvBatch(int fd, std::span<BatchMessage> msgs) {
  int got = 0;
  for (BatchMessage& m : msgs) {
    ssize_t n = ::recvmsg(fd, &m.msg_hdr, MSG_DONTWAIT);
    if (n < 0) {
      if (got > 0) break;  // nothing more now, or an error the next call meets again
      return -1;
    }
    m.msg_len = static_cast<unsigned int>(n);
    ++got;
  }
  return got;
}

int SendBatch(int fd, std::span<BatchMessage> msgs, int flags) {
  int sent = 0;
  for (BatchMessage& m : msgs) {
    ssize_t n = ::sendmsg(fd, &m.msg_hdr, flags);
    if (n < 0) {
      if (sent > 0) break;  // as sendmmsg: the count so far; the error comes again
      return -1;
    }
    m.msg_len = static_cast<unsigned int>(n);
    ++sent;
  }
  return sent;
}

bool UdpGsoAvailable() { return false; }

bool SetUdpSegment(msghdr&, std::span<uint8_t>, uint16_t) { return false; }

bool EnableUdpGro(int) { return false; }

size_t UdpGroSegment(const msghdr&) { return 0; }

bool GrowReceiveBuffer(int fd, int bytes) { return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0; }

int OpenSocket(int domain, int type, int protocol) {
  std::shared_lock lock(ForkLock());
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  const int fds[1] = {fd};
  if (finish(fds, true) != 0) return -1;
  noSigPipe(fds);
  return fd;
}

int OpenSocketPair(int domain, int type, int protocol, int fds[2]) {
  std::shared_lock lock(ForkLock());
  if (::socketpair(domain, type, protocol, fds) != 0) return -1;
  if (finish({fds, 2}, false) != 0) return -1;
  noSigPipe({fds, 2});
  return 0;
}

int OpenPipe(int fds[2]) {
  std::shared_lock lock(ForkLock());
  if (::pipe(fds) != 0) return -1;
  return finish({fds, 2}, true);
}

int SendNoSignal() { return 0; }

base::Result<Waker> Waker::Open() {
  int p[2];
  if (OpenPipe(p) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  return Waker(p[0], p[1]);
}

Waker::Waker(Waker&& other) noexcept : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void Waker::Wake() const {
  // Nothing reads the pipe, so one byte keeps it readable for good; a full
  // pipe is readable already.
  uint8_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(write_, &one, sizeof one);
}

}  // namespace velmo::utils::platform
