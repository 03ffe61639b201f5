/*
 * Turns bytes into hex digits and back. All decoders share HexDigit, whose -1 ends a prefix,
 * refuses a whole text or leaves a percent sign literal.
 */
#include "utils/hex.h"

namespace velmo::utils {

std::string HexEncode(std::span<const uint8_t> bytes, HexCase digits) {
  const char* d = digits == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> HexDecodePrefix(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // Stops before a last unpaired digit: "abc" gives only 0xAB.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out = HexDecodePrefix(text);
  // A bad digit cuts the prefix short: "12x4" yields one byte, and 2 is not 4.
  if (out.size() * 2 != text.size()) return std::nullopt;
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bounds test covers both digits, so lo needs none of its own.
    const int hi = text[i] == '%' && i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi << 4 | lo);
      // Steps past both digits, so decoded output is never decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velmo::utils
