// The system calls whose forms differ between Linux and macOS, behind one
// name each; platform_linux.cpp and platform_darwin.cpp implement them.
// Shared code calls these, never the Linux-only forms (batch calls,
// segmentation offload, eventfd, SOCK_NONBLOCK/SOCK_CLOEXEC, pipe2).
//
//   Linux:  recvmmsg / sendmmsg / UDP_SEGMENT, UDP_GRO / eventfd / flags at creation
//   macOS:  recvmsg, sendmsg in a loop / no offload / pipe / fcntl under the fork lock
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace velmo::utils::platform {

// One message of a datagram batch. Laid out as Linux's mmsghdr, so the batch
// calls take an array of them as it stands.
struct BatchMessage {
  msghdr msg_hdr;
  unsigned int msg_len;  // a receive's byte count
};

// Receives up to msgs.size() datagrams without waiting: the count, or -1
// with errno (EAGAIN when none is there).
int RecvBatch(int fd, std::span<BatchMessage> msgs);
// Sends msgs in order with the send flags: the count sent (at least one),
// or -1 with errno as the first send set it.
int SendBatch(int fd, std::span<BatchMessage> msgs, int flags);

// Whether a run of datagrams of one size can leave as one segmented message.
bool UdpGsoAvailable();
// Control room one segmented message needs.
inline constexpr size_t kUdpSegmentControl = CMSG_SPACE(sizeof(uint16_t));
// Makes m a segmented send of segment-byte datagrams, its control data in
// ctl (kUdpSegmentControl bytes, cmsghdr-aligned). False where there is no
// offload (m unchanged).
bool SetUdpSegment(msghdr& m, std::span<uint8_t> ctl, uint16_t segment);

// Asks the kernel to hand over a run of one sender's datagrams of one size
// as one message (receive offload); false where there is none, and each
// message then holds one datagram. A message may then be up to 64 KB long.
bool EnableUdpGro(int fd);
// Control room a received message needs for the offload's segment size.
inline constexpr size_t kUdpGroControl = CMSG_SPACE(sizeof(int));
// The size of the datagrams a received message joins (the last may be
// shorter); 0 when it is one datagram.
size_t UdpGroSegment(const msghdr& m);

// Asks for a receive buffer of bytes on a datagram socket, above the
// system's default ceiling where the process may (Linux: SO_RCVBUFFORCE
// with CAP_NET_ADMIN); false when even the plain request was refused.
bool GrowReceiveBuffer(int fd, int bytes);

// A socket, non-blocking and close-on-exec: the descriptor or -1 with errno.
int OpenSocket(int domain, int type, int protocol);
// A connected pair of sockets, close-on-exec (blocking): 0 or -1 with errno.
int OpenSocketPair(int domain, int type, int protocol, int fds[2]);
// A pipe, both ends non-blocking and close-on-exec: 0 or -1 with errno.
int OpenPipe(int fds[2]);
// Flags for send() on a stream socket so a closed peer gives EPIPE, not
// SIGPIPE (0 where the socket itself was made so by OpenSocket).
int SendNoSignal();

// A descriptor that turns readable for good once Wake is called, to be
// polled (POLLIN) beside the one a thread waits on. Linux: an eventfd;
// macOS: a pipe.
class Waker {
 public:
  static base::Result<Waker> Open();
  Waker(Waker&& other) noexcept;
  Waker& operator=(Waker&&) = delete;
  ~Waker();

  int fd() const { return read_; }
  // Any thread, any number of times; safe in a signal handler.
  void Wake() const;

 private:
  Waker(int read, int write) : read_(read), write_(write) {}
  int read_ = -1;
  int write_ = -1;  // the read end itself for an eventfd
};

}  // namespace velmo::utils::platform
