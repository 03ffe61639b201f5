// Which queue of a multi-queue tun device a packet written to the system
// goes to. The kernel sends a flow's packets out of the queue the flow was
// last written to, so writing each flow to a queue of its own spreads the
// flows over the queues' readers, both ways. New TCP and UDP flows are dealt
// out in turn (four flows land on four queues, where a hash would put two
// on one queue as often as not); packets without ports (ICMP, fragments,
// other protocols) go to queue 0.
//
// Not thread-safe: one writer at a time, as the device's writers are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo::tun {

class FlowLanes {
 public:
  explicit FlowLanes(size_t lanes) : lanes_(lanes == 0 ? 1 : lanes) {}
  // The queue of an IPv4 or IPv6 packet (from its first byte on).
  size_t Lane(std::span<const uint8_t> packet);
  size_t Lanes() const { return lanes_; }

 private:
  struct Entry {
    uint64_t key = 0;  // 0: free
    uint32_t lane = 0;
  };
  // Direct-mapped: a flow whose slot another flow took is dealt out anew.
  static constexpr size_t kSlots = 1024;
  const size_t lanes_;
  size_t next_ = 0;
  std::array<Entry, kSlots> table_{};
};

// The flow key of a TCP or UDP packet (addresses, ports, protocol), never
// 0; 0 for every other packet.
uint64_t FlowKey(std::span<const uint8_t> packet);

}  // namespace velmo::tun
