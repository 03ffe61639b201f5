/*
 * Reads addresses and ports straight out of a packet after a single length check. The version is
 * not tested, so callers pass IPv4 packets only.
 */
#include "utils/resolve_packet.h"

#include "utils/ipv4.h"

namespace velmo::utils {

namespace {
bool longEnough(std::span<const uint8_t> p) {
  // The first test must come first, as the header length is read from byte 0. The extra 4 bytes
  // are the two ports.
  return p.size() >= size_t(kIPv4MinHeader) && p.size() >= size_t(IPv4HeaderLength(p)) + 4;
}
}  // namespace

std::optional<PacketAddresses> ResolvePacket(std::span<const uint8_t> p) {
  if (!longEnough(p)) return std::nullopt;
  size_t h = size_t(IPv4HeaderLength(p));
  PacketAddresses a;
  a.source = DottedFromBytes(&p[12]);
  a.destination = DottedFromBytes(&p[16]);
  // Ports are in network order: 0x01 0xBB gives 443.
  a.sourcePort = uint16_t(p[h] << 8 | p[h + 1]);
  a.destinationPort = uint16_t(p[h + 2] << 8 | p[h + 3]);
  return a;
}

std::optional<uint16_t> PacketSourcePort(std::span<const uint8_t> p) {
  if (!longEnough(p)) return std::nullopt;
  size_t h = size_t(IPv4HeaderLength(p));
  return uint16_t(p[h] << 8 | p[h + 1]);
}

}  // namespace velmo::utils
