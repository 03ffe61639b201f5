// The messages of one batch send for datagrams that lie back to back in one
// buffer: each run of datagrams of one size (the last of a run may be
// shorter) becomes one message with UDP_SEGMENT, so the kernel's path below
// the socket, and the peer's receive path, run once per run instead of once
// per datagram. Without the offload (macOS) each datagram is one message.
//
//   datagrams [a a a a a'] [b] ─► messages {a a a a a' : segment a} {b}
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/platform.h"

namespace velmo::utils {

// Limits of one GSO send: the kernel's segment count, and an IP packet.
inline constexpr size_t kGsoMaxSegments = 64;
inline constexpr size_t kGsoMaxBytes = 65000;

template <size_t N>
class GsoMessages {
 public:
  // Plans the messages for datagrams[from...] (at most N of them, each
  // right behind the one before it in memory); gso false gives one message
  // per datagram. to, when given, addresses every message. The count of
  // messages.
  size_t Build(std::span<const iovec> datagrams, size_t from, bool gso, const sockaddr_in* to = nullptr) {
    gso = gso && platform::UdpGsoAvailable();
    size_t n = 0;
    for (size_t i = from; i < datagrams.size(); ++n) {
      const size_t seg = datagrams[i].iov_len;
      size_t bytes = seg;
      size_t j = i + 1;
      while (gso && j < datagrams.size() && j - i < kGsoMaxSegments && datagrams[j].iov_len <= seg &&
             bytes + datagrams[j].iov_len <= kGsoMaxBytes) {
        bytes += datagrams[j].iov_len;
        if (datagrams[j++].iov_len < seg) break;  // a shorter one ends the run
      }
      iovs_[n] = {datagrams[i].iov_base, bytes};
      platform::BatchMessage& m = msgs_[n];
      m = {};
      m.msg_hdr.msg_iov = &iovs_[n];
      m.msg_hdr.msg_iovlen = 1;
      if (to != nullptr) {
        m.msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
        m.msg_hdr.msg_namelen = sizeof *to;
      }
      if (j - i > 1) platform::SetUdpSegment(m.msg_hdr, ctl_[n], static_cast<uint16_t>(seg));
      first_[n] = i;
      i = j;
    }
    first_[n] = datagrams.size();
    return n;
  }

  platform::BatchMessage* Messages() { return msgs_.data(); }
  // Whether message i is a GSO send.
  bool Segmented(size_t i) const { return msgs_[i].msg_hdr.msg_control != nullptr; }
  // The first datagram of message i; First(count) is the end.
  size_t First(size_t i) const { return first_[i]; }

 private:
  std::array<platform::BatchMessage, N> msgs_{};
  std::array<iovec, N> iovs_{};
  std::array<size_t, N + 1> first_{};
  alignas(cmsghdr) std::array<std::array<uint8_t, platform::kUdpSegmentControl>, N> ctl_{};
};

}  // namespace velmo::utils
