// Segmentation offload logic against hand-written packets and a plain
// 16-bit checksum written out here.
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tun/offload.h"

using velmo::tun::VnetHeader;
namespace tun = velmo::tun;

namespace {

using Bytes = std::vector<uint8_t>;

// Packet fields are in network order, high byte first, whatever the host's order.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// RFC 1071, one 16-bit word at a time.
uint32_t plainSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Carries pile up in the upper half of the 32-bit sum until fold. When sums are chained, each
  // piece but the last must have an even length, or the later bytes would change places within
  // their words.
  for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // The carries are added back until none is left: 0x2ddf0 becomes 0xddf0 + 2 = 0xddf2. One pass
  // may not do, as 0x1ffff first gives 0x10000 and only then 1.
  return static_cast<uint16_t>(s);
}

// A whole TCP/IPv4 segment's checksum is right when the sum over the
// pseudo-header and the segment folds to 0xffff.
bool tcp4ChecksumOk(const Bytes& pkt) {
  // The low half of the first byte counts 32-bit words, so 0x45 means 5 * 4 = 20 bytes.
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  const size_t len = pkt.size() - ihl;
  // The 8 bytes from offset 12 are both IPv4 addresses; 6 is the protocol number of TCP.
  uint32_t s = plainSum(&pkt[12], 8) + 6 + static_cast<uint32_t>(len);
  return fold(plainSum(&pkt[ihl], len, s)) == 0xffff;
}
bool tcp6ChecksumOk(const Bytes& pkt) {
  const size_t len = pkt.size() - 40;
  // In IPv6 the two addresses take the 32 bytes from offset 8, and the fixed header ends at 40.
  uint32_t s = plainSum(&pkt[8], 32) + static_cast<uint32_t>(len) + 6;
  return fold(plainSum(&pkt[40], len, s)) == 0xffff;
}
// Summed with its own checksum in place, a correct header folds to 0xffff. The 20 bytes fit a
// header without options.
bool ip4ChecksumOk(const Bytes& pkt) { return fold(plainSum(pkt.data(), 20)) == 0xffff; }

// 198.18.100.10:40000 → 198.19.0.10:5201, DF, TTL 64, id 0x1234, seq
// 1000, ack 7, ACK|PSH|FIN as given, window 502, timestamps option.
Bytes tcp4(size_t payload, uint8_t flags = 0x18, uint32_t seq = 1000, uint16_t id = 0x1234) {
  // The IP header takes 20 bytes and the TCP header 8 words, or 32 bytes, so the payload starts at
  // 52. Both checksums stay zero here; seal fills them in where a test needs a whole segment.
  Bytes p = {0x45, 0x00, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x40, 0x00, 64, 6, 0, 0, 198,
             18, 100, 10, 198, 19, 0, 10,
             // TCP: ports, seq, ack, data offset 8 words, flags, window, checksum, urgent
             0x9c, 0x40, 0x14, 0x51, static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
             static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 7, 0x80, flags, 0x01, 0xf6, 0, 0, 0, 0,
             // NOP, NOP, timestamps 0x11223344 / 0x55667788
             1, 1, 8, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // The bytes depend on position and sequence number, so payload taken from the wrong offset shows
  // up in a comparison.
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seq));
  // The total length can only be written once the payload is in.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

// Makes a segment whole: IP header and TCP checksums.
void seal(Bytes& p) {
  // A checksum field must be zero while its own sum is taken. The TCP field is at 36, which is 20
  // + 16.
  p[10] = p[11] = 0;
  uint16_t ip = static_cast<uint16_t>(~fold(plainSum(p.data(), 20)));
  p[10] = static_cast<uint8_t>(ip >> 8);
  p[11] = static_cast<uint8_t>(ip);
  p[36] = p[37] = 0;
  uint32_t s = plainSum(&p[12], 8) + 6 + static_cast<uint32_t>(p.size() - 20);
  uint16_t tcp = static_cast<uint16_t>(~fold(plainSum(&p[20], p.size() - 20, s)));
  p[36] = static_cast<uint8_t>(tcp >> 8);
  p[37] = static_cast<uint8_t>(tcp);
}

VnetHeader gso4(uint16_t mss) {
  VnetHeader h;
  h.flags = tun::kVnetNeedsCsum;
  h.gsoType = tun::kVnetGsoTcpV4;
  // These offsets match the packets of tcp4: 20 + 32 header bytes, with the TCP checksum 16 bytes
  // into the TCP header. Another header length would need other values.
  h.hdrLen = 52;
  h.gsoSize = mss;
  h.csumStart = 20;
  h.csumOffset = 16;
  return h;
}

}  // namespace

TEST(Offload, ChecksumMatchesTheRfcExample) {
  // RFC 1071 section 3: the sum of 00 01 f2 03 f4 f5 f6 f7 is ddf2.
  const uint8_t b[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(tun::ChecksumFold(tun::ChecksumAdd(b, 0)), 0xddf2);
  // An odd tail counts as the high byte of a last word; chained sums agree.
  const uint8_t odd[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x09};
  // The split at 4 falls between words, so the chained sum lines up; the last byte, 09, counts as
  // 0x0900.
  EXPECT_EQ(tun::ChecksumFold(tun::ChecksumAdd({odd + 4, 5}, tun::ChecksumAdd({odd, 4}, 0))),
            fold(plainSum(odd, sizeof odd)));
  // A header from the wild: 45 00 00 73 00 00 40 00 40 11 [b8 61] c0 a8 00 01 c0 a8 00 c7.
  const uint8_t ip[] = {0x45, 0, 0, 0x73, 0, 0, 0x40, 0, 0x40, 0x11, 0xff, 0xff, 192, 168, 0, 1, 192, 168, 0, 0xc7};
  // Unlike ChecksumFold above, this result is complemented: the other words fold to 0x479e, whose
  // complement is 0xb861.
  EXPECT_EQ(tun::Ipv4HeaderChecksum(ip), 0xb861);
}

// Every length around the word sizes, bytes that carry at every step
// (0xff) and bytes of no pattern, whole and summed in pieces of even size.
TEST(Offload, ChecksumOfAnyLengthMatchesTheWordByWordSum) {
  std::mt19937 rng(5);
  std::vector<uint8_t> b(1600);
  for (bool ones : {true, false}) {
    for (auto& x : b) x = ones ? 0xff : static_cast<uint8_t>(rng());
    for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 1333, 1599, 1600}) {
      SCOPED_TRACE(fmt::format("{} bytes of {}", n, ones ? "0xff" : "noise"));
      const uint16_t want = fold(plainSum(b.data(), n));
      EXPECT_EQ(tun::ChecksumFold(tun::ChecksumAdd({b.data(), n}, 0)), want);
      const size_t half = n / 2 & ~size_t{1};
      EXPECT_EQ(tun::ChecksumFold(tun::ChecksumAdd({b.data() + half, n - half}, tun::ChecksumAdd({b.data(), half}, 0))),
                want);
    }
  }
}

TEST(Offload, GsoPacketIsCutAsTheKernelCutsIt) {
  // 3,000 bytes with an MSS of 1,200: 1,200 + 1,200 + 600.
  Bytes big = tcp4(3000, 0x19);  // ACK|PSH|FIN
  const VnetHeader h = gso4(1200);
  ASSERT_EQ(tun::GsoSegments(h, big), 3u);
  uint32_t seq = 1000;
  for (size_t i = 0; i < 3; ++i) {
    Bytes out(2048);
    auto seg = tun::GsoSegment(h, big, i, out);
    ASSERT_FALSE(seg.empty());
    Bytes s(seg.begin(), seg.end());
    const size_t len = i < 2 ? 1200 : 600;
    EXPECT_EQ(s.size(), 52 + len);
    EXPECT_EQ(be16(&s[2]), s.size());
    EXPECT_EQ(be16(&s[4]), 0x1234 + i) << "ids count up";
    EXPECT_TRUE(ip4ChecksumOk(s));
    EXPECT_EQ(be32(&s[24]), seq);
    EXPECT_EQ(s[33], i < 2 ? 0x10 : 0x19) << "PSH and FIN only on the last";
    EXPECT_TRUE(tcp4ChecksumOk(s)) << i;
    EXPECT_EQ(Bytes(s.begin() + 52, s.end()), Bytes(big.begin() + 52 + 1200 * i, big.begin() + 52 + 1200 * i + len));
    seq += static_cast<uint32_t>(len);
  }
  Bytes small(100);
  EXPECT_TRUE(tun::GsoSegment(h, big, 0, small).empty()) << "too small a buffer";
  Bytes out(2048);
  EXPECT_TRUE(tun::GsoSegment(h, big, 3, out).empty()) << "past the last segment";
  VnetHeader udp = h;
  udp.gsoType = 3;
  EXPECT_EQ(tun::GsoSegments(udp, big), 0u) << "only TCP segmentation is offered";
  Bytes shortIhl = big;
  shortIhl[0] = 0x42;
  VnetHeader inside = h;
  inside.csumStart = 8;
  EXPECT_EQ(tun::GsoSegments(inside, shortIhl), 0u) << "an IHL below 5 puts the TCP header inside the IP header";
}

TEST(Offload, Ipv6GsoPacketIsCut) {
  // fd00::1 → fd00::2, next header TCP, then the IPv4 case's TCP header.
  Bytes v4 = tcp4(2500, 0x18);
  // Version 6, a length filled in below, next header 6 for TCP and a hop limit of 64.
  Bytes p = {0x60, 0, 0, 0, 0, 0, 6, 64};
  for (int a = 0; a < 2; ++a) {
    Bytes addr(16, 0);
    addr[0] = 0xfd;
    addr[15] = static_cast<uint8_t>(a + 1);
    p.insert(p.end(), addr.begin(), addr.end());
  }
  // Leaves out the 20-byte IPv4 header and keeps the TCP header with its payload.
  p.insert(p.end(), v4.begin() + 20, v4.end());
  // The IPv6 length field does not count the 40-byte header: 32 + 2500 = 2532.
  p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<uint8_t>(p.size() - 40);
  VnetHeader h;
  h.flags = tun::kVnetNeedsCsum;
  h.gsoType = tun::kVnetGsoTcpV6;
  h.gsoSize = 1000;
  h.csumStart = 40;
  h.csumOffset = 16;
  // 2,500 bytes at 1,000 each make 1,000 + 1,000 + 500. Unlike gso4, this header leaves hdrLen
  // unset.
  ASSERT_EQ(tun::GsoSegments(h, p), 3u);
  for (size_t i = 0; i < 3; ++i) {
    Bytes out(2048);
    auto seg = tun::GsoSegment(h, p, i, out);
    Bytes s(seg.begin(), seg.end());
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(be16(&s[4]), s.size() - 40);
    EXPECT_TRUE(tcp6ChecksumOk(s)) << i;
  }
}

TEST(Offload, PartialChecksumIsCompleted) {
  // A UDP datagram as the kernel leaves it: the pseudo-header sum in the field.
  Bytes p = {0x45, 0, 0,  0,    0,    0,    0x40, 0, 64, 17, 0, 0,   198, 18,  100, 10, 198,
             19,   0, 53, 0xc3, 0x50, 0x00, 0x35, 0, 0,  0,  0, 'v', 'e', 'l', 'm', 'o'};
  p[3] = static_cast<uint8_t>(p.size());
  // The UDP length covers its 8-byte header too: 8 + 5 = 13.
  const uint16_t udpLen = static_cast<uint16_t>(p.size() - 20);
  p[24] = static_cast<uint8_t>(udpLen >> 8);
  p[25] = static_cast<uint8_t>(udpLen);
  // The sum over addresses, protocol 17 and length is folded but not complemented, so that summing
  // on from csumStart, with this field included, takes in the pseudo-header.
  uint16_t pseudo = fold(plainSum(&p[12], 8) + 17 + udpLen);
  p[26] = static_cast<uint8_t>(pseudo >> 8);
  p[27] = static_cast<uint8_t>(pseudo);
  VnetHeader h;
  h.flags = tun::kVnetNeedsCsum;
  h.csumStart = 20;
  h.csumOffset = 6;
  ASSERT_TRUE(tun::CompleteChecksum(h, p));
  EXPECT_EQ(fold(plainSum(&p[20], udpLen, plainSum(&p[12], 8) + 17 + udpLen)), 0xffff);
  // The field would be at 20 + 200, past the end of the 33-byte packet, so the call has to refuse.
  h.csumOffset = 200;
  EXPECT_FALSE(tun::CompleteChecksum(h, p));
}

TEST(Offload, RunsOfSegmentsAreJoinedAndAnythingElseBreaksThem) {
  std::vector<Bytes> pkts;
  for (uint32_t i = 0; i < 3; ++i) {
    // Sequence numbers and ids advance as in a cut run, and only the last segment has PSH. seal
    // gives these three correct checksums.
    pkts.push_back(tcp4(1000, i == 2 ? 0x18 : 0x10, 1000 + 1000 * i, static_cast<uint16_t>(0x1234 + i)));
    seal(pkts.back());
  }
  Bytes ping = {0x45, 0, 0, 28, 0, 1, 0x40, 0, 64, 1, 0, 0, 198, 18, 100, 10, 198, 19, 0, 10, 8, 0, 0, 0, 0, 1, 0, 1};
  pkts.push_back(ping);
  // 4000 would continue the first run, which ends at 1000 + 3 * 1000, but the ping stands between
  // them and packet order is kept.
  pkts.push_back(tcp4(1000, 0x10, 4000));  // after the ping: a run of its own
  pkts.push_back(tcp4(1000, 0x10, 9000));  // a gap in sequence
  Bytes otherAck = tcp4(1000, 0x10, 10000);
  // Byte 31 is the low byte of the acknowledgement number, which goes from 7 to 8.
  otherAck[31] = 8;
  pkts.push_back(otherAck);  // the next in sequence, another acknowledgement
  // The spans point into the packets, so pkts must not change size while they are in use, and the
  // planner's header edits show up in pkts.
  std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
  std::vector<tun::TunWrite> plan;
  tun::PlanTunWrites(spans, plan);
  // The seven packets become five writes: 0 to 2 joined, then 3, 4, 5 and 6 each alone.
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0].first, 0u);
  EXPECT_EQ(plan[0].count, 3u);
  EXPECT_EQ(plan[0].hdr.gsoType, tun::kVnetGsoTcpV4);
  EXPECT_EQ(plan[0].hdr.gsoSize, 1000);
  EXPECT_EQ(plan[0].hdr.csumStart, 20);
  EXPECT_EQ(plan[0].hdr.csumOffset, 16);
  EXPECT_EQ(plan[0].headerLen, 52);
  const Bytes& head = pkts[0];
  EXPECT_EQ(be16(&head[2]), 52 + 3000) << "the run's length";
  EXPECT_TRUE(ip4ChecksumOk(head));
  EXPECT_EQ(head[33], 0x18) << "the last segment's PSH";
  // The TCP length is 32 header bytes plus 3,000 of payload. The joined packet carries a partial
  // checksum, in the form that the completion test above starts from.
  EXPECT_EQ(be16(&head[36]), fold(plainSum(&head[12], 8) + 6 + 32 + 3000)) << "pseudo-header sum, not complemented";
  for (size_t i = 1; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].count, 1u) << i;
    EXPECT_EQ(plan[i].hdr.gsoType, tun::kVnetGsoNone) << i;
    // A packet written alone asks for no offload, so its header has no flags set.
    EXPECT_EQ(plan[i].hdr.flags, 0) << i;
  }
  EXPECT_EQ(plan[1].first, 3u);
  EXPECT_EQ(plan[4].first, 6u);
}

TEST(Offload, CutThenJoinedGivesTheSameRun) {
  Bytes big = tcp4(5000, 0x10, 777);
  const VnetHeader h = gso4(1300);
  std::vector<Bytes> segs;
  for (size_t i = 0; i < tun::GsoSegments(h, big); ++i) {
    Bytes out(2048);
    auto s = tun::GsoSegment(h, big, i, out);
    // The segment is a view into out, which ends with this pass, so its bytes are copied.
    segs.emplace_back(s.begin(), s.end());
  }
  // 5,000 bytes at 1,300 make three full segments and one of 1,100.
  ASSERT_EQ(segs.size(), 4u);
  std::vector<std::span<uint8_t>> spans(segs.begin(), segs.end());
  std::vector<tun::TunWrite> plan;
  tun::PlanTunWrites(spans, plan);
  ASSERT_EQ(plan.size(), 1u);
  // The shorter last segment still joins the run, and gsoSize stays at the full 1,300.
  EXPECT_EQ(plan[0].count, 4u);
  EXPECT_EQ(plan[0].hdr.gsoSize, 1300);
  // The first segment's length field now covers the whole run again, 52 + 5000 = 5052.
  EXPECT_EQ(be16(&segs[0][2]), big.size());
}
