// Segmentation offload on a Linux TUN opened with IFF_VNET_HDR: the
// virtio-net header in front of every packet, and the pure logic of both
// directions. No I/O here.
//
//   kernel ─► [vnet: GSO TCPV4, gso_size 1281][IP][TCP][64 KB] ─► GsoSegment ─► [IP][TCP][1281] × 51
//   [IP][TCP][1281] × n ─► PlanTunWrites ─► [vnet: GSO TCPV4][IP][TCP][n × 1281] ─► kernel
//
// Why: every packet crossing a TUN costs a system call and a full pass
// through the kernel's stack on the other side of it. With TSO allowed on
// the device the local TCP hands over up to 64 KB per read; a run of
// segments written as one GSO packet crosses forwarding and the receiving
// TCP once. Measured on the lab at 1 Gbit/s, the per-packet TUN writes were
// 54 % of the gateway's DTLS thread and the per-packet reads 86 % of the
// client's tun reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmo::tun {

// struct virtio_net_hdr, in host byte order (the TUN's default).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

inline constexpr uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kVnetGsoNone = 0;    // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kVnetGsoTcpV4 = 1;   // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kVnetGsoTcpV6 = 4;   // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kVnetGsoEcn = 0x80;  // VIRTIO_NET_HDR_GSO_ECN

// One's-complement sum of bytes (an odd last byte padded with zero), added
// to sum; fold it with ChecksumFold. When sums of several spans are chained,
// every span but the last must have an even length.
uint64_t ChecksumAdd(std::span<const uint8_t> bytes, uint64_t sum);
uint16_t ChecksumFold(uint64_t sum);

// The Internet checksum of an IPv4 header (its length from the IHL field).
uint16_t Ipv4HeaderChecksum(std::span<const uint8_t> header);

// Completes a checksum the kernel left to the device (kVnetNeedsCsum): the
// field at csumStart + csumOffset holds the pseudo-header sum; the sum of
// everything from csumStart on goes there. False when the offsets do not fit.
bool CompleteChecksum(const VnetHeader& h, std::span<uint8_t> packet);

// The segments of a GSO TCP packet (TCPV4 or TCPV6): how many, and segment i
// built into out (headers, then its share of the payload, every length,
// sequence number, IPv4 id, flag and checksum as the kernel's own
// segmentation sets them). Segments returns 0 and Segment an empty span for
// anything malformed or when out is too small.
size_t GsoSegments(const VnetHeader& h, std::span<const uint8_t> packet);
std::span<uint8_t> GsoSegment(const VnetHeader& h, std::span<const uint8_t> packet, size_t i, std::span<uint8_t> out);

// One write of the joining direction: packets[first] whole, then the
// payloads of the count - 1 packets behind it (each headerLen bytes in).
struct TunWrite {
  size_t first = 0;
  size_t count = 1;
  VnetHeader hdr;
  uint16_t headerLen = 0;
};

// Appends the writes for packets, in order, to out. A segment joins the run
// before it only when the kernel's own receive offload (GRO) would join
// them: IPv4 without options, not a fragment, same addresses, ports, TOS,
// TTL and DF, the next sequence number, the same acknowledgement, window and
// options, only ACK (PSH on the last one), every segment but the last of the
// run's size. The first packet of each run of two or more gets the run's IP
// total length and header checksum, the PSH flag of its last segment and the
// pseudo-header sum as its TCP checksum (the kernel completes it).
void PlanTunWrites(std::span<const std::span<uint8_t>> packets, std::vector<TunWrite>& out);

}  // namespace velmo::tun
