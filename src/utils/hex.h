// Hexadecimal text of bytes, both ways, and %XX escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::utils {

enum class HexCase { Lower, Upper };

// Two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes, HexCase digits = HexCase::Lower);
inline std::string HexEncode(std::string_view bytes, HexCase digits = HexCase::Lower) {
  return HexEncode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, digits);
}

// The value of one hexadecimal digit (either case), -1 for any other byte.
int HexDigit(char c);

// The bytes that the leading pairs of digits of text spell (either case):
// decoding stops at the first byte that is not a digit, and a last unpaired
// digit is dropped.
std::vector<uint8_t> HexDecodePrefix(std::string_view text);

// The bytes text spells, when text is nothing but pairs of digits.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

// text with each %XX escape decoded; a broken escape is kept as it stands.
std::string PercentDecode(std::string_view text);

}  // namespace velmo::utils
