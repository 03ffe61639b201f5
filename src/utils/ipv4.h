// IPv4 addresses, prefixes and header fields, read strictly.
//
// Every value the gateway sends that ends up in a command, a script or a file
// goes through these parsers first: a text is only used once it has been
// read back as exactly the kind of value it claims to be.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::utils {

// A dotted IPv4 address that has been parsed; text() is its canonical form.
class IPv4 {
 public:
  IPv4() = default;
  explicit IPv4(uint32_t host) : value_(host) {}
  // Four decimal parts 0..255, no sign, no blanks, no leading zeros ("010"
  // reads as octal in some tools), nothing before or after.
  static std::optional<IPv4> Parse(std::string_view text);
  static IPv4 FromBytes(std::span<const uint8_t, 4> b) {
    return IPv4(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  }

  uint32_t value() const { return value_; }  // host order
  std::string text() const;
  bool operator==(const IPv4&) const = default;

 private:
  uint32_t value_ = 0;
};

// address/length with 0 <= length <= 32.
struct Prefix {
  IPv4 address;
  int length = 0;
  std::string text() const { return address.text() + "/" + std::to_string(length); }
  // The same prefix with its host bits cleared (10.1.2.3/8 → 10.0.0.0/8).
  Prefix Network() const {
    uint32_t mask = length == 0 ? 0 : ~uint32_t(0) << (32 - length);
    return Prefix{IPv4(address.value() & mask), length};
  }
  bool operator==(const Prefix&) const = default;
};

// "a.b.c.d/m" where m is a contiguous dotted netmask or a decimal length
// 0..32. Anything else (no slash, a mask with holes, a length over 32, an
// address that is not dotted IPv4) gives nothing.
std::optional<Prefix> ParseSplitEntry(std::string_view entry);

// A contiguous netmask's length, or nothing.
std::optional<int> MaskLength(IPv4 mask);

// Dotted text of four bytes, as they stand in a packet.
std::string DottedFromBytes(const uint8_t* b);

// IPv4 header fields. Callers check the length first.
inline int IPv4HeaderLength(std::span<const uint8_t> p) { return (p[0] & 0x0F) * 4; }
inline int IPVersion(std::span<const uint8_t> p) { return p[0] >> 4; }
inline uint8_t IPv4Protocol(std::span<const uint8_t> p) { return p[9]; }
inline uint16_t IPv4TotalLength(std::span<const uint8_t> p) { return uint16_t(p[2] << 8 | p[3]); }
// True for a later fragment (offset not 0): it carries no transport header.
inline bool IPv4IsLaterFragment(std::span<const uint8_t> p) { return ((p[6] & 0x1F) << 8 | p[7]) != 0; }
inline bool IPv4MoreFragments(std::span<const uint8_t> p) { return (p[6] & 0x20) != 0; }

inline constexpr int kIPv4MinHeader = 20;
inline constexpr uint8_t kProtoUDP = 17;

}  // namespace velmo::utils
