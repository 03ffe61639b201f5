/*
 * Parses and prints IPv4 addresses and the prefixes built on them. A split entry is cut at its
 * slash, the address goes through the strict address parser, and the mask is tried as a dotted
 * netmask first and as a decimal length second. Failure at any step gives an empty optional.
 */
#include "utils/ipv4.h"

#include <fmt/format.h>

namespace velmo::utils {

std::optional<IPv4> IPv4::Parse(std::string_view text) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    uint32_t n = 0;
    // At most three digits are taken, so n stays below 1000. A fourth digit stops the parse, as a
    // dot or the end of the text must follow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      n = n * 10 + uint32_t(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || n > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    value = value << 8 | n;
  }
  if (pos != text.size()) return std::nullopt;
  return IPv4(value);
}

std::string IPv4::text() const {
  return fmt::format("{}.{}.{}.{}", value_ >> 24, (value_ >> 16) & 0xFF, (value_ >> 8) & 0xFF, value_ & 0xFF);
}

std::string DottedFromBytes(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::optional<int> MaskLength(IPv4 mask) {
  uint32_t m = mask.value();
  uint32_t inverted = ~m;
  // ones then zeros: the inverted mask plus one is a power of two (or zero).
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len)) != 0) ++len;
  return len;
}

std::optional<Prefix> ParseSplitEntry(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPv4::Parse(entry.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view mask = entry.substr(slash + 1);
  if (auto dotted = IPv4::Parse(mask)) {
    auto len = MaskLength(*dotted);
    // A dotted mask with holes is refused here and not tried as a decimal length.
    if (!len) return std::nullopt;
    return Prefix{*addr, *len};
  }
  if (mask.empty() || mask.size() > 2) return std::nullopt;
  int len = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  // "0" is accepted but "08" is not. The address keeps its host bits; Network() clears them.
  if ((mask.size() > 1 && mask[0] == '0') || len > 32) return std::nullopt;
  return Prefix{*addr, len};
}

}  // namespace velmo::utils
