/*
 * Maps batched datagrams, UDP segmentation offload, descriptor creation and wake-ups onto Linux
 * system calls. Sockets, pipes and the eventfd get close-on-exec in the call that creates them, so
 * a fork in another thread cannot inherit one before it is flagged. SetUdpSegment prepares a
 * message for SendBatch; UdpGroSegment reads a size from received control data, which the kernel
 * adds only after EnableUdpGro on that socket.
 */
#include "utils/platform.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "utils/common_header.h"

namespace velmo::utils {

std::string_view PlatformLabel() { return "linux_amd64"; }

}  // namespace velmo::utils

namespace velmo::utils::platform {

// The batch calls cast BatchMessage arrays to mmsghdr, so any difference in layout would have the
// kernel use the wrong fields.
static_assert(sizeof(BatchMessage) == sizeof(mmsghdr) &&
              offsetof(BatchMessage, msg_hdr) == offsetof(mmsghdr, msg_hdr) &&
              offsetof(BatchMessage, msg_len) == offsetof(mmsghdr, msg_len));

int RecvBatch(int fd, std::span<BatchMessage> msgs) {
  return ::recvmmsg(fd, reinterpret_cast<mmsghdr*>(msgs.data()), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT,
                    nullptr);
}

int SendBatch(int fd, std::span<BatchMessage> msgs, int flags) {
  return ::sendmmsg(fd, reinterpret_cast<mmsghdr*>(msgs.data()), static_cast<unsigned>(msgs.size()), flags);
}

bool UdpGsoAvailable() { return true; }

bool SetUdpSegment(msghdr& m, std::span<uint8_t> ctl, uint16_t segment) {
  if (ctl.size() < kUdpSegmentControl) return false;
  m.msg_control = ctl.data();
  // Set before CMSG_FIRSTHDR, which returns null when the control length is below one header.
  m.msg_controllen = kUdpSegmentControl;
  cmsghdr* cm = CMSG_FIRSTHDR(&m);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  // Header plus data without tail padding: 16 + 2 = 18 bytes on a 64-bit build.
  cm->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  return true;
}

bool EnableUdpGro(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

size_t UdpGroSegment(const msghdr& m) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&m), cm)) {
    if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO || cm->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
  return 0;
}

bool GrowReceiveBuffer(int fd, int bytes) {
  // The forced option may exceed the system's receive limit but needs CAP_NET_ADMIN; the plain one
  // is silently capped at that limit, so true does not prove the full size.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return true;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

int OpenSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

// Unlike OpenSocket, leaves the pair blocking unless type itself carries SOCK_NONBLOCK.
int OpenSocketPair(int domain, int type, int protocol, int fds[2]) {
  return ::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
}

int OpenPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK); }

int SendNoSignal() { return MSG_NOSIGNAL; }

base::Result<Waker> Waker::Open() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return base::Fail(std::string("eventfd: ") + std::strerror(errno));
  return Waker(fd, fd);
}

Waker::Waker(Waker&& other) noexcept : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

// Both members hold the same eventfd, so it is closed once; a second close could hit a reused
// number.
Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
}

void Waker::Wake() const {
  // The counter only grows; it stays readable whatever else happens.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(write_, &one, sizeof one);
}

}  // namespace velmo::utils::platform
