// Hexadecimal text both ways: the strict decoder refuses what the prefix
// decoder (the DTLS session id's rule) cuts short.
#include <gtest/gtest.h>

#include "utils/hex.h"

namespace velmo::utils {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Hex, EncodesInEitherCase) {
  const Bytes b{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(b), "000fa5ff");
  EXPECT_EQ(HexEncode(b, HexCase::Upper), "000FA5FF");
  EXPECT_EQ(HexEncode(std::string_view("\x01\x80", 2)), "0180");
  EXPECT_EQ(HexEncode(Bytes{}), "");
}

TEST(Hex, StrictDecodeTakesAllOrNothing) {
  struct Case {
    const char* text;
    std::optional<Bytes> want;
  } cases[] = {
      {"", Bytes{}},          {"000fA5fF", Bytes{0x00, 0x0f, 0xa5, 0xff}}, {"abc", std::nullopt},  // odd length
      {"0g", std::nullopt},                                                                        // bad digit
      {"00 1", std::nullopt},                                                                      // space
      {"ab-1", std::nullopt},                                                                      // sign
  };
  for (const Case& c : cases) EXPECT_EQ(HexDecode(c.text), c.want) << c.text;
  EXPECT_EQ(HexDecode(std::string_view("ab\0c", 4)), std::nullopt);
}

TEST(Hex, PrefixDecodeStopsAtTheFirstNonDigit) {
  struct Case {
    const char* text;
    Bytes want;
  } cases[] = {
      {"", {}},
      {"a", {}},               // unpaired digit dropped
      {"abC", {0xab}},         // unpaired last digit dropped
      {"0102zz03", {1, 2}},    // stops at the bad pair
      {"01x203", {1}},         // a bad low digit ends it too
      {"FFfe", {0xff, 0xfe}},  // both cases
  };
  for (const Case& c : cases) EXPECT_EQ(HexDecodePrefix(c.text), c.want) << c.text;
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(HexDigit('0'), 0);
  EXPECT_EQ(HexDigit('9'), 9);
  EXPECT_EQ(HexDigit('a'), 10);
  EXPECT_EQ(HexDigit('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(HexDigit(c), -1) << int(c);
}

TEST(Hex, PercentDecodeKeepsBrokenEscapes) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"a%2Fb%2fc", "a/b/c"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},    // nothing after the sign
      {"%4", "%4"},        // one digit short at the end
      {"%zz%41", "%zzA"},  // a bad escape stays, the next is decoded
      {"%%41", "%A"},      // the sign itself is no escape
      {"%00x", std::string("\0x", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmo::utils
