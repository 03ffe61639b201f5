// One UDP flow sent with UDP_SEGMENT and read with UDP_GRO: the per-flow
// ceiling of a datagram path on this machine, beside iperf3's one datagram
// per system call. The bench runs the receiver, then the sender.
//
//   udp_gso_flow recv ADDRESS PORT SECONDS          prints {"bytes","datagrams","seconds"}
//   udp_gso_flow send ADDRESS PORT SECONDS LENGTH   LENGTH-byte datagrams, as many as fit 64 KB per send
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "udp_gso_flow: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in address(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "udp_gso_flow: %s is no IPv4 address\n", host);
    std::exit(2);
  }
  return a;
}

int receive(const sockaddr_in& at, double seconds) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  int on = 1;
  int buf = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) die("UDP_GRO");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die("bind");
  std::vector<uint8_t> data(65536);
  alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(int))];
  uint64_t bytes = 0;
  uint64_t datagrams = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Ends a second after the flow stops, or at the limit.
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, bytes == 0 ? 200 : 1000) == 0) {
      if (bytes != 0) break;
      continue;
    }
    for (;;) {
      iovec iov{data.data(), data.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
      if (n <= 0) break;
      int seg = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      const auto now = Clock::now();
      if (bytes == 0) first = now;
      last = now;
      bytes += static_cast<uint64_t>(n);
      datagrams += seg > 0 ? (static_cast<uint64_t>(n) + seg - 1) / seg : 1;
    }
  }
  const double secs = std::chrono::duration<double>(last - first).count();
  std::printf("{\"bytes\": %llu, \"datagrams\": %llu, \"seconds\": %.6f}\n", static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(datagrams), secs);
  return 0;
}

int send(const sockaddr_in& to, double seconds, size_t length) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");
  int seg = static_cast<int>(length);
  if (::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) != 0) die("UDP_SEGMENT");
  // As many datagrams as one IP packet of the send may carry.
  const size_t count = std::min<size_t>(64, 65000 / length);
  std::vector<uint8_t> data(count * length, 0x5a);
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t sends = 0;
  while ((sends & 63) != 0 || Clock::now() < end) {
    if (::send(fd, data.data(), data.size(), 0) < 0 && errno != ENOBUFS && errno != ECONNREFUSED && errno != EINTR)
      die("send");
    ++sends;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recv" && argc == 5) return receive(address(argv[2], argv[3]), std::atof(argv[4]));
  if (mode == "send" && argc == 6)
    return send(address(argv[2], argv[3]), std::atof(argv[4]), static_cast<size_t>(std::atoi(argv[5])));
  std::fprintf(stderr, "usage: udp_gso_flow recv ADDRESS PORT SECONDS | send ADDRESS PORT SECONDS LENGTH\n");
  return 2;
}
