// The platform layer's two forms on one contract. The same cases run twice:
// against platform_linux.cpp (LinuxPlatform) and against platform_darwin.cpp
// built on Linux (DarwinPlatform): its loops of recvmsg/sendmsg, pipe and
// fcntl are POSIX, so the macOS forms are checked here for what the batch
// calls, the eventfd and the creation flags do on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "utils/platform.h"
#include "utils/udp_gso.h"

namespace velmo::utils {
namespace {

namespace pf = platform;

// A descriptor closed at the end of the case.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool hasFdFlag(int fd, int flag) { return (::fcntl(fd, F_GETFD) & flag) != 0; }
bool hasFlFlag(int fd, int flag) { return (::fcntl(fd, F_GETFL) & flag) != 0; }

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A connected pair of datagram sockets.
struct DatagramPair {
  int fds[2] = {-1, -1};
  DatagramPair() { EXPECT_EQ(pf::OpenSocketPair(AF_UNIX, SOCK_DGRAM, 0, fds), 0) << std::strerror(errno); }
  ~DatagramPair() {
    for (int f : fds)
      if (f >= 0) ::close(f);
  }
};

// Slots for RecvBatch: n buffers of size bytes each.
struct Slots {
  std::vector<uint8_t> bytes;
  std::vector<iovec> iov;
  std::vector<pf::BatchMessage> msgs;
  Slots(size_t n, size_t size) : bytes(n * size), iov(n), msgs(n) {
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bytes.data() + i * size, size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  uint8_t first(size_t i) const { return bytes[i * iov[0].iov_len]; }
};

// Datagrams of the given sizes, each filled with its index, as a batch.
struct Outgoing {
  std::vector<std::vector<uint8_t>> data;
  std::vector<iovec> iov;
  std::vector<pf::BatchMessage> msgs;
  explicit Outgoing(const std::vector<size_t>& sizes) : data(sizes.size()), iov(sizes.size()), msgs(sizes.size()) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      data[i].assign(sizes[i], static_cast<uint8_t>(i));
      iov[i] = {data[i].data(), sizes[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

TEST(VELMO_PLATFORM_SUITE, BatchesCarryDatagramsInOrderAndStopWhenNoneIsThere) {
  DatagramPair p;
  Outgoing out({1, 100, 1500, 7, 2048});
  ASSERT_EQ(pf::SendBatch(p.fds[0], out.msgs, MSG_DONTWAIT), 5) << std::strerror(errno);

  // Fewer slots than datagrams: the rest waits for the next call.
  Slots in(3, 4096);
  ASSERT_EQ(pf::RecvBatch(p.fds[1], in.msgs), 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(in.msgs[i].msg_len, out.iov[i].iov_len) << i;
    EXPECT_EQ(in.first(i), i) << i;
    EXPECT_EQ(in.msgs[i].msg_hdr.msg_flags & MSG_TRUNC, 0) << i;
  }
  ASSERT_EQ(pf::RecvBatch(p.fds[1], in.msgs), 2);
  EXPECT_EQ(in.msgs[0].msg_len, 7u);
  EXPECT_EQ(in.msgs[1].msg_len, 2048u);
  EXPECT_EQ(in.first(1), 4);

  // Nothing there: no wait, EAGAIN.
  errno = 0;
  EXPECT_EQ(pf::RecvBatch(p.fds[1], in.msgs), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

TEST(VELMO_PLATFORM_SUITE, ALongDatagramIsMarkedTruncated) {
  DatagramPair p;
  Outgoing out({64, 300});
  ASSERT_EQ(pf::SendBatch(p.fds[0], out.msgs, MSG_DONTWAIT), 2);
  Slots in(2, 128);
  ASSERT_EQ(pf::RecvBatch(p.fds[1], in.msgs), 2);
  EXPECT_EQ(in.msgs[0].msg_hdr.msg_flags & MSG_TRUNC, 0);
  EXPECT_NE(in.msgs[1].msg_hdr.msg_flags & MSG_TRUNC, 0);
}

TEST(VELMO_PLATFORM_SUITE, AFullSocketTakesPartOfABatchThenRefusesWithEagain) {
  DatagramPair p;
  int small = 4096;
  ASSERT_EQ(::setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Far more than the socket holds: the first sends go, then it is full.
  Outgoing out(std::vector<size_t>(200, 1000));
  int sent = pf::SendBatch(p.fds[0], out.msgs, MSG_DONTWAIT);
  ASSERT_GT(sent, 0) << std::strerror(errno);
  ASSERT_LT(sent, 200);
  errno = 0;
  EXPECT_EQ(pf::SendBatch(p.fds[0], {out.msgs.data() + sent, out.msgs.size() - size_t(sent)}, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) << std::strerror(errno);

  // What was counted as sent arrives, in order, and nothing more.
  Slots in(8, 2048);
  int got = 0;
  for (int rounds = 0; rounds < 1000 && got < sent; ++rounds) {
    int r = pf::RecvBatch(p.fds[1], in.msgs);
    ASSERT_GT(r, 0) << "after " << got << " of " << sent << ": " << std::strerror(errno);
    for (int i = 0; i < r; ++i) EXPECT_EQ(in.first(size_t(i)), static_cast<uint8_t>(got + i));
    got += r;
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(pf::RecvBatch(p.fds[1], in.msgs), -1);
}

TEST(VELMO_PLATFORM_SUITE, DescriptorsAreMadeCloseOnExecAndNonBlockingAsPromised) {
  Fd udp(pf::OpenSocket(AF_INET, SOCK_DGRAM, 0));
  Fd tcp(pf::OpenSocket(AF_INET, SOCK_STREAM, 0));
  for (int fd : {udp.fd, tcp.fd}) {
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(hasFdFlag(fd, FD_CLOEXEC));
    EXPECT_TRUE(hasFlFlag(fd, O_NONBLOCK));
  }
  int pipe[2];
  ASSERT_EQ(pf::OpenPipe(pipe), 0);
  Fd r(pipe[0]), w(pipe[1]);
  for (int fd : pipe) {
    EXPECT_TRUE(hasFdFlag(fd, FD_CLOEXEC));
    EXPECT_TRUE(hasFlFlag(fd, O_NONBLOCK));
  }
  // The pair stays blocking: the window host's channel waits on it.
  DatagramPair p;
  for (int fd : p.fds) {
    EXPECT_TRUE(hasFdFlag(fd, FD_CLOEXEC));
    EXPECT_FALSE(hasFlFlag(fd, O_NONBLOCK));
  }
}

TEST(VELMO_PLATFORM_SUITE, AWakerTurnsReadableForGood) {
  auto waker = pf::Waker::Open();
  ASSERT_TRUE(waker) << waker.error().text();
  EXPECT_TRUE(hasFdFlag(waker->fd(), FD_CLOEXEC));
  EXPECT_FALSE(readable(waker->fd()));
  waker->Wake();
  EXPECT_TRUE(readable(waker->fd()));
  waker->Wake();  // again, as Close may be called twice
  EXPECT_TRUE(readable(waker->fd()));
  pf::Waker moved(std::move(*waker));
  EXPECT_EQ(waker->fd(), -1);
  EXPECT_TRUE(readable(moved.fd()));
}

// Runs of equal datagrams become one segmented message where the system has
// the offload, one message each where it has none; either way every
// datagram reaches the peer with its own size.
TEST(VELMO_PLATFORM_SUITE, SegmentedSendsReachThePeerAsSeparateDatagrams) {
  Fd rx(pf::OpenSocket(AF_INET, SOCK_DGRAM, 0));
  Fd tx(pf::OpenSocket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(rx.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);

  // [a a a a'] [b], back to back in one buffer as the outbox keeps them.
  const std::vector<size_t> sizes = {300, 300, 300, 120, 900};
  std::vector<uint8_t> buf(std::accumulate(sizes.begin(), sizes.end(), size_t(0)));
  std::vector<iovec> datagrams;
  for (size_t i = 0, off = 0; i < sizes.size(); off += sizes[i++]) {
    std::memset(buf.data() + off, int(i), sizes[i]);
    datagrams.push_back({buf.data() + off, sizes[i]});
  }
  GsoMessages<8> plan;
  size_t count = plan.Build(datagrams, 0, true, &at);
  EXPECT_EQ(count, pf::UdpGsoAvailable() ? 2u : 5u);
  EXPECT_EQ(plan.Segmented(0), pf::UdpGsoAvailable());
  EXPECT_FALSE(plan.Segmented(count - 1));
  int sent = pf::SendBatch(tx.fd, {plan.Messages(), count}, MSG_DONTWAIT);
  ASSERT_EQ(sent, int(count)) << std::strerror(errno);

  Slots in(8, 2048);
  size_t got = 0;
  for (int rounds = 0; rounds < 100 && got < sizes.size(); ++rounds) {
    pollfd p{rx.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "datagram " << got << " did not arrive";
    int r = pf::RecvBatch(rx.fd, {in.msgs.data(), in.msgs.size()});
    ASSERT_GT(r, 0) << std::strerror(errno);
    for (int i = 0; i < r && got < sizes.size(); ++i, ++got) {
      EXPECT_EQ(in.msgs[size_t(i)].msg_len, sizes[got]) << got;
      EXPECT_EQ(in.first(size_t(i)), got) << got;
    }
  }
  EXPECT_EQ(got, sizes.size());
}

}  // namespace
}  // namespace velmo::utils
