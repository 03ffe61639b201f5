#include "tun/offload.h"

#include <array>
#include <cstring>

namespace velmo::tun {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kCwr = 0x80;
// Largest IP packet; a run stops below it.
constexpr size_t kMaxRun = 65535;
// Segments of one GSO packet written to a TUN, at most.
constexpr size_t kMaxSegments = 64;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The TCP pseudo-header's sum for an upper-layer length of len.
uint64_t pseudoHeader(const uint8_t* ip, size_t len) {
  std::array<uint8_t, 40> ph{};
  if (ip[0] >> 4 == 4) {
    std::memcpy(ph.data(), ip + 12, 8);
    ph[9] = kTcp;
    put16(&ph[10], static_cast<uint16_t>(len));
    return ChecksumAdd({ph.data(), 12}, 0);
  }
  std::memcpy(ph.data(), ip + 8, 32);
  put32(&ph[32], static_cast<uint32_t>(len));
  ph[39] = kTcp;
  return ChecksumAdd(ph, 0);
}

// Where the TCP header of a GSO packet starts and how long the headers are.
struct Layout {
  size_t tcp = 0;
  size_t headers = 0;
  bool v4 = false;
};

bool layout(const VnetHeader& h, std::span<const uint8_t> p, Layout& l) {
  const uint8_t type = h.gsoType & ~kVnetGsoEcn;
  if (p.empty() || h.gsoSize == 0) return false;
  l.v4 = p[0] >> 4 == 4;
  if (type == kVnetGsoTcpV4) {
    // An IHL below 5 would put the TCP header inside the IP header.
    if (!l.v4 || p.size() < 20 || h.csumStart < 20 || h.csumStart != static_cast<size_t>(p[0] & 0x0f) * 4) return false;
  } else if (type == kVnetGsoTcpV6) {
    if (p[0] >> 4 != 6 || h.csumStart < 40) return false;
  } else {
    return false;
  }
  l.tcp = h.csumStart;
  if (l.tcp + 20 > p.size()) return false;
  l.headers = l.tcp + static_cast<size_t>(p[l.tcp + 12] >> 4) * 4;
  return l.headers >= l.tcp + 20 && l.headers <= p.size();
}

}  // namespace

namespace {

// a + b in one's complement: the carry out of the top comes back in at the bottom.
uint64_t addFolded(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s + (s < b ? 1 : 0);
}

}  // namespace

uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum) {
  // 64-bit words in host order, on two independent chains whose carries are
  // counted apart: the one's-complement sum depends neither on the word size
  // nor on byte order as long as it is folded and swapped back at the end
  // (RFC 1071). One 32-bit chain took a sixth of a bulk upload's time.
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t s0 = sum, s1 = 0, c0 = 0, c1 = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    s0 += w0;
    c0 += s0 < w0 ? 1 : 0;
    s1 += w1;
    c1 += s1 < w1 ? 1 : 0;
  }
  uint64_t s = addFolded(addFolded(s0, s1), c0 + c1);
  // The tail: one word each of 8, 4 and 2 bytes while they fit.
  auto tail = [&]<class W>(W) {
    if (n < sizeof(W)) return;
    W w;
    std::memcpy(&w, p, sizeof w);
    s = addFolded(s, w);
    p += sizeof w;
    n -= sizeof w;
  };
  tail(uint64_t{});
  tail(uint32_t{});
  tail(uint16_t{});
  if (n > 0) {
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    s = addFolded(s, w);
  }
  return s;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t host = static_cast<uint16_t>(sum);
  // Back to the big-endian value of the bytes as they lie in memory.
  uint8_t bytes[2];
  std::memcpy(bytes, &host, 2);
  return be16(bytes);
}

uint16_t Ipv4HeaderChecksum(std::span<const uint8_t> h) {
  size_t len = static_cast<size_t>(h[0] & 0x0f) * 4;
  if (len > h.size()) len = h.size();
  uint64_t sum = ChecksumAdd(h.first(10), 0);
  if (len > 12) sum = ChecksumAdd(h.subspan(12, len - 12), sum);
  return static_cast<uint16_t>(~ChecksumFold(sum));
}

bool CompleteChecksum(const VnetHeader& h, std::span<uint8_t> p) {
  const size_t start = h.csumStart;
  const size_t field = start + h.csumOffset;
  if (start >= p.size() || field + 2 > p.size()) return false;
  uint16_t v = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(p.subspan(start), 0)));
  put16(&p[field], v == 0 ? 0xffff : v);
  return true;
}

size_t GsoSegments(const VnetHeader& h, std::span<const uint8_t> p) {
  Layout l;
  if (!layout(h, p, l)) return 0;
  const size_t payload = p.size() - l.headers;
  return payload == 0 ? 1 : (payload + h.gsoSize - 1) / h.gsoSize;
}

std::span<uint8_t> GsoSegment(const VnetHeader& h, std::span<const uint8_t> p, size_t i, std::span<uint8_t> out) {
  Layout l;
  if (!layout(h, p, l)) return {};
  const size_t payload = p.size() - l.headers;
  const size_t count = payload == 0 ? 1 : (payload + h.gsoSize - 1) / h.gsoSize;
  if (i >= count) return {};
  const size_t from = i * h.gsoSize;
  const size_t len = payload == 0 ? 0 : std::min<size_t>(h.gsoSize, payload - from);
  const size_t total = l.headers + len;
  if (out.size() < total) return {};
  uint8_t* s = out.data();
  std::memcpy(s, p.data(), l.headers);
  std::memcpy(s + l.headers, p.data() + l.headers + from, len);

  if (l.v4) {
    put16(s + 2, static_cast<uint16_t>(total));
    put16(s + 4, static_cast<uint16_t>(be16(s + 4) + i));
    put16(s + 10, Ipv4HeaderChecksum({s, l.tcp}));
  } else {
    put16(s + 4, static_cast<uint16_t>(total - 40));
  }
  uint8_t* t = s + l.tcp;
  put32(t + 4, be32(t + 4) + static_cast<uint32_t>(from));
  if (i + 1 < count) t[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (i > 0) t[13] &= static_cast<uint8_t>(~kCwr);
  put16(t + 16, 0);
  uint64_t sum = pseudoHeader(s, total - l.tcp);
  sum = ChecksumAdd({t, total - l.tcp}, sum);
  put16(t + 16, static_cast<uint16_t>(~ChecksumFold(sum)));
  return out.first(total);
}

// ---- joining: runs of segments into one GSO write ----

namespace {

// A TCP segment that may take part in a run; its parsed fields.
struct Segment {
  bool ok = false;
  size_t tcpLen = 0;  // TCP header, options included
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

Segment parse(std::span<const uint8_t> p) {
  Segment s;
  if (p.size() < 40 || p[0] != 0x45 || p[9] != kTcp) return s;  // IPv4, no options, TCP
  if (be16(&p[2]) != p.size()) return s;                        // nothing behind the packet
  if ((be16(&p[6]) & 0x3fff) != 0) return s;                    // a fragment (MF or offset)
  const uint8_t* t = p.data() + 20;
  const size_t tcpLen = static_cast<size_t>(t[12] >> 4) * 4;
  if (tcpLen < 20 || 20 + tcpLen >= p.size()) return s;  // needs a payload
  const uint8_t flags = t[13];
  if ((flags & ~kPsh) != kAck) return s;  // only ACK, and PSH
  s.ok = true;
  s.tcpLen = tcpLen;
  s.payload = p.size() - 20 - tcpLen;
  s.seq = be32(t + 4);
  s.flags = flags;
  return s;
}

// Whether next may follow the run begun by first and ended by last.
bool follows(std::span<const uint8_t> first, const Segment& f, std::span<const uint8_t> last, const Segment& l,
             std::span<const uint8_t> next, const Segment& n) {
  if (n.tcpLen != f.tcpLen || n.payload > f.payload || l.payload != f.payload || (l.flags & kPsh) != 0) return false;
  if (n.seq != l.seq + static_cast<uint32_t>(l.payload)) return false;
  // TOS (byte 1), DF (byte 6), TTL (8), addresses (12..19).
  if (first[1] != next[1] || (first[6] & 0x40) != (next[6] & 0x40) || first[8] != next[8]) return false;
  if (std::memcmp(first.data() + 12, next.data() + 12, 8) != 0) return false;
  // Without DF the kernel numbers the segments it cuts from the first one's id.
  if ((first[6] & 0x40) == 0 && be16(&next[4]) != static_cast<uint16_t>(be16(&last[4]) + 1)) return false;
  const uint8_t* ft = first.data() + 20;
  const uint8_t* nt = next.data() + 20;
  // Ports (0..3), acknowledgement (8..11), window (14..15), options (20..).
  if (std::memcmp(ft, nt, 4) != 0 || std::memcmp(ft + 8, nt + 8, 4) != 0 || std::memcmp(ft + 14, nt + 14, 2) != 0)
    return false;
  return std::memcmp(ft + 20, nt + 20, f.tcpLen - 20) == 0;
}

// Turns the run's first packet into the header of the joined segment.
void rewrite(std::span<uint8_t> first, size_t total, bool psh) {
  put16(&first[2], static_cast<uint16_t>(total));
  put16(&first[10], Ipv4HeaderChecksum(first.first(20)));
  uint8_t* t = first.data() + 20;
  if (psh) t[13] |= kPsh;
  // The pseudo-header sum, not complemented: the kernel adds the segments'
  // own bytes when it computes their checksums.
  put16(t + 16, ChecksumFold(pseudoHeader(first.data(), total - 20)));
}

}  // namespace

void PlanTunWrites(std::span<const std::span<uint8_t>> packets, std::vector<TunWrite>& out) {
  for (size_t at = 0; at < packets.size();) {
    TunWrite w;
    w.first = at;
    const Segment f = parse(packets[at]);
    size_t end = at + 1;
    if (f.ok) {
      size_t total = packets[at].size();
      Segment last = f;
      bool psh = false;
      while (end < packets.size() && end - at < kMaxSegments) {
        const Segment n = parse(packets[end]);
        if (!n.ok || total + n.payload > kMaxRun || !follows(packets[at], f, packets[end - 1], last, packets[end], n))
          break;
        total += n.payload;
        psh = (n.flags & kPsh) != 0;
        last = n;
        ++end;
      }
      if (end - at > 1) {
        rewrite(packets[at], total, psh);
        w.hdr.flags = kVnetNeedsCsum;
        w.hdr.gsoType = kVnetGsoTcpV4;
        w.hdr.hdrLen = static_cast<uint16_t>(20 + f.tcpLen);
        w.hdr.gsoSize = static_cast<uint16_t>(f.payload);
        w.hdr.csumStart = 20;
        w.hdr.csumOffset = 16;
        w.headerLen = w.hdr.hdrLen;
      }
    }
    w.count = end - at;
    out.push_back(w);
    at = end;
  }
}

}  // namespace velmo::tun
