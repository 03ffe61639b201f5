/*
 * Tells whether a raw routing-socket message reports on one given interface, by comparing its type
 * byte and its 16-bit index field.
 */
#include "tun/route_message.h"

#include <cstring>

namespace velmo::tun {

namespace {
// Reaches the end of the index field: 12 + 2 bytes.
constexpr size_t kMinMessage = 14;
constexpr uint8_t kInterfaceInfo = 14;
constexpr size_t kTypeAt = 3;
constexpr size_t kIndexAt = 12;
}  // namespace

bool IsInterfaceMessageFor(std::span<const uint8_t> msg, uint16_t ifIndex) {
  if (msg.size() < kMinMessage || msg[kTypeAt] != kInterfaceInfo) return false;
  uint16_t index;
  // Copied out because the buffer need not be aligned for a 16-bit load.
  std::memcpy(&index, msg.data() + kIndexAt, sizeof index);
  return index == ifIndex;
}

}  // namespace velmo::tun
