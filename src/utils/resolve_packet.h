// Addresses and ports of an IPv4 packet, read from fixed places.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmo::utils {

struct PacketAddresses {
  std::string source;
  uint16_t sourcePort = 0;
  std::string destination;
  uint16_t destinationPort = 0;
};

// Source and destination from bytes 12..19; the ports from the first four
// bytes behind the header (length = 4 × the low nibble of byte 0), whatever
// the protocol. Nothing for a packet shorter than 20 bytes or than the header
// plus 4.
std::optional<PacketAddresses> ResolvePacket(std::span<const uint8_t> packet);

// Only the source port, without building texts: the tun writer asks this of
// every packet while dynamic split tunnelling is on.
std::optional<uint16_t> PacketSourcePort(std::span<const uint8_t> packet);

}  // namespace velmo::utils
