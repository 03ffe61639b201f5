// The TUN offload path: a virtio-net header and the packet behind it as the
// device hands them over (completed checksum, or a GSO packet cut into
// segments), and a batch of packets planned into joined writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tun/offload.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tun::VnetHeader h;
  if (size < sizeof h) return 0;
  std::memcpy(&h, data, sizeof h);
  std::vector<uint8_t> packet(data + sizeof h, data + size);

  if (h.gsoType == tun::kVnetGsoNone) {
    if ((h.flags & tun::kVnetNeedsCsum) != 0) (void)tun::CompleteChecksum(h, packet);
  } else {
    const size_t count = tun::GsoSegments(h, packet);
    size_t payload = 0;
    // One buffer for every run: zeroing 64 KB per input was a fifth of the
    // time. Each segment is checked over the bytes written for it alone.
    static std::vector<uint8_t> out(65535);
    for (size_t i = 0; i < count; ++i) {
      auto seg = tun::GsoSegment(h, packet, i, out);
      if (seg.empty()) __builtin_trap();  // every counted segment fits a 64 KB buffer
      // Each segment is a well-formed packet of its own length.
      if (seg[0] >> 4 == 4) {
        const size_t ihl = size_t(seg[0] & 0x0f) * 4;
        if (ihl < 20 || ihl > seg.size() || (size_t{seg[2]} << 8 | seg[3]) != seg.size()) __builtin_trap();
        if (tun::Ipv4HeaderChecksum(seg.first(ihl)) != (uint16_t(seg[10] << 8) | seg[11])) __builtin_trap();
      } else if (seg.size() < 40 || (size_t{seg[4]} << 8 | seg[5]) != seg.size() - 40) {
        __builtin_trap();
      }
      payload += seg.size();
    }
    if (count > 0 && tun::GsoSegment(h, packet, count, out).size() != 0) __builtin_trap();
    (void)payload;
  }

  // The same bytes as a batch for the joining direction: packets cut at the
  // IPv4 total length each one claims.
  std::vector<std::span<uint8_t>> batch;
  std::span<uint8_t> rest(packet);
  while (rest.size() >= 4 && batch.size() < 64) {
    size_t len = size_t{rest[2]} << 8 | rest[3];
    if (len == 0 || len > rest.size()) len = rest.size();
    batch.push_back(rest.first(len));
    rest = rest.subspan(len);
  }
  std::vector<tun::TunWrite> writes;
  tun::PlanTunWrites(batch, writes);
  size_t covered = 0;
  for (const auto& w : writes) {
    if (w.first != covered || w.count == 0) __builtin_trap();
    covered += w.count;
  }
  if (covered != batch.size()) __builtin_trap();
  return 0;
}
