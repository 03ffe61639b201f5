/*
 * Hashes a packet's addresses, protocol and ports into a key, then looks it up in a fixed table
 * that remembers the lane dealt to each flow; key 0 bypasses the table.
 */
#include "tun/flow_lanes.h"

namespace velmo::tun {

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t load32(const uint8_t* p) { return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3]; }

}  // namespace

uint64_t FlowKey(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  uint64_t h = 0;
  size_t l4 = 0;
  uint8_t proto = 0;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return 0;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    // Fragments travel together on queue 0: only the first has the ports.
    if (ihl < 20 || (p[6] & 0x3f) != 0 || p[7] != 0) return 0;
    proto = p[9];
    h = mix(mix(h, load32(p.data() + 12)), load32(p.data() + 16));
    l4 = ihl;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < 40) return 0;
    proto = p[6];
    for (size_t i = 8; i < 40; i += 4) h = mix(h, load32(p.data() + i));
    l4 = 40;
  } else {
    return 0;
  }
  // Both TCP and UDP start with the 4 port bytes; an IPv6 packet whose first next header is an
  // extension yields 0 here.
  if ((proto != 6 && proto != 17) || p.size() < l4 + 4) return 0;
  h = mix(mix(h, proto), load32(p.data() + l4));
  // Every input bit reaches the low bits that pick the table's slot.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h | 1;
}

size_t FlowLanes::Lane(std::span<const uint8_t> packet) {
  if (lanes_ == 1) return 0;
  const uint64_t key = FlowKey(packet);
  if (key == 0) return 0;
  // FlowKey sets bit 0 of each nonzero key, so without the shift only odd slots would be used.
  Entry& e = table_[(key >> 1) % kSlots];
  if (e.key != key) {
    e.key = key;
    // With 4 lanes, the fifth deal returns to lane 0.
    e.lane = static_cast<uint32_t>(next_++ % lanes_);
  }
  return e.lane;
}

}  // namespace velmo::tun
