// Link state out of netlink RTM_NEWLINK messages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmo::tun {

struct LinkState {
  bool up = false;
  int mtu = 0;
};

// The states reported for interface index in a buffer of netlink messages,
// in message order. Truncated or foreign messages are skipped.
std::vector<LinkState> ParseLinkMessages(std::span<const uint8_t> buf, int index);

}  // namespace velmo::tun
