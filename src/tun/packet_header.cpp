/*
 * Builds the 4-byte prefix from the packet's version nibble; anything other than 6 is labelled
 * IPv4.
 */
#include "tun/packet_header.h"

namespace velmo::tun {

namespace {
// 0x60 to 0x6F match, whatever the low bits.
bool isIPv6(uint8_t firstByte) { return firstByte >> 4 == 6; }
}  // namespace

void FillDarwinHeader(std::span<uint8_t, 4> h, uint8_t firstByte) {
  h[0] = 0;
  h[1] = 0;
  h[2] = 0;
  h[3] = isIPv6(firstByte) ? 30 : 2;
}

void FillLinuxPacketInfo(std::span<uint8_t, 4> h, uint8_t firstByte) {
  h[0] = 0;
  h[1] = 0;
  h[2] = isIPv6(firstByte) ? 0x86 : 0x08;
  h[3] = isIPv6(firstByte) ? 0xDD : 0x00;
}

}  // namespace velmo::tun
