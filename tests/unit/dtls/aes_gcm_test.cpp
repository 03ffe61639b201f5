// Both AES-GCM engines against the GCM test vectors (the GCM paper's cases,
// as NIST lists them) for 128- and 256-bit keys, against each other on the
// lengths their code paths split at, and DTLS records sealed by one engine's
// record layer and opened by the other's.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dtls/aes_gcm.h"
#include "dtls/record.h"

using namespace velmo;
using dtls::AesGcmEngine;

namespace {

// Turns two digits at a time into one byte, so "feed" gives 0xfe, 0xed. A single digit left over
// at the end is ignored.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs each test once per engine. A skip in SetUp also skips the test body, so a machine where
// libipsec-mb isn't usable reports skipped tests, not failures.
class AesGcmEngines : public ::testing::TestWithParam<AesGcmEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == AesGcmEngine::IpsecMb && !dtls::ProbeIpsecMb().usable)
      GTEST_SKIP() << "libipsec-mb: " << dtls::ProbeIpsecMb().detail;
  }
};

// The fields are hex strings. The key's length selects the cipher: 32 digits are 16 bytes for
// AES-128, 64 digits are 32 bytes for AES-256.
struct Vector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;
  const char* tag;
};

// Sixty bytes are three whole blocks of 16 and a partial one of 12. They are the four-block
// plaintext without its last four bytes.
constexpr const char* kPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
    "57ba637b39";
constexpr const char* kAad20 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr const char* kKey128 = "feffe9928665731c6d6a8f9467308308";
constexpr const char* kKey256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* kIv = "cafebabefacedbaddecaf888";

const Vector kVectors[] = {
    {"128 case 1: nothing", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"128 case 2: one block", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"128 case 3: four blocks", kKey128, kIv,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"128 case 4: partial block and AAD", kKey128, kIv, kPlain60, kAad20,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"256 case 13: nothing", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"256 case 14: one block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"256 case 15: four blocks", kKey256, kIv,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
     "abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"256 case 16: partial block and AAD", kKey256, kIv, kPlain60, kAad20,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
     "abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Every vector sealed and opened, apart and in place; any changed bit of
// ciphertext, tag or AAD fails the open.
TEST_P(AesGcmEngines, MatchesTheGcmTestVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto key = hex(v.key), iv = hex(v.iv), plain = hex(v.plain), aad = hex(v.aad), cipher = hex(v.cipher),
               tag = hex(v.tag);
    auto gcm = dtls::MakeAesGcm(key, GetParam());
    ASSERT_NE(gcm, nullptr);
    // The extra byte is a marker: if Seal writes past the plaintext's length, 0xEE is overwritten.
    // With an empty plaintext the marker is the whole buffer.
    std::vector<uint8_t> out(plain.size() + 1, 0xEE);
    uint8_t got[dtls::kAesGcmTag];
    ASSERT_TRUE(gcm->Seal(iv.data(), aad, plain, out.data(), got));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), cipher);
    EXPECT_EQ(out.back(), 0xEE);
    EXPECT_EQ(std::vector<uint8_t>(got, got + sizeof got), tag);

    // From here input and output are one buffer, so an engine must not overwrite bytes it has yet
    // to read.
    std::vector<uint8_t> inPlace = plain;
    ASSERT_TRUE(gcm->Seal(iv.data(), aad, inPlace, inPlace.data(), got));
    EXPECT_EQ(inPlace, cipher);
    ASSERT_TRUE(gcm->Open(iv.data(), aad, inPlace, inPlace.data(), tag.data()));
    EXPECT_EQ(inPlace, plain);

    std::vector<uint8_t> opened(cipher.size());
    ASSERT_TRUE(gcm->Open(iv.data(), aad, cipher, opened.data(), tag.data()));
    EXPECT_EQ(opened, plain);
    // A step of 13 bits visits different bit positions without trying them all: bits 0, 13 and 26
    // are bit 0 of byte 0, bit 5 of byte 1 and bit 2 of byte 3. With 60 bytes of ciphertext, 16 of
    // tag and 20 of AAD that makes 60 trials out of 768 bits.
    for (size_t bit = 0; bit < 8 * (cipher.size() + tag.size() + aad.size()); bit += 13) {
      // New copies each round, so exactly one bit differs from the good message.
      auto c = cipher, t = tag, a = aad;
      const size_t byte = bit / 8;
      // One index runs through ciphertext, tag and AAD in that order. With 60 and 16 bytes, byte
      // 70 is tag byte 10 and byte 78 is AAD byte 2.
      uint8_t& flip = byte < c.size()              ? c[byte]
                      : byte < c.size() + t.size() ? t[byte - c.size()]
                                                   : a[byte - c.size() - t.size()];
      flip ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(gcm->Open(iv.data(), a, c, opened.data(), t.data())) << "bit " << bit;
    }
  }
}

// The two engines give the same bytes on the lengths where block, partial
// block and many-block code paths part, and each opens what the other sealed.
TEST_P(AesGcmEngines, AgreesWithOpenSslOnEveryLengthClass) {
  for (size_t keyLen : {16u, 32u}) {
    std::vector<uint8_t> key(keyLen);
    // A fixed pattern instead of random bytes, so a failure can be repeated exactly.
    for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(i * 29 + 3);
    auto mine = dtls::MakeAesGcm(key, GetParam());
    auto reference = dtls::MakeAesGcm(key, AesGcmEngine::OpenSsl);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(reference, nullptr);
    // Many of the lengths sit just below, on and just above a multiple of the 16-byte block, such
    // as 15, 16, 17 and 63, 64, 65, where an off-by-one in the tail handling would show.
    for (size_t n : {0u,   1u,   15u,  16u,  17u,   63u,   64u,   65u,   127u,  128u,   129u,  255u,
                     256u, 257u, 511u, 767u, 1023u, 1333u, 1334u, 1500u, 4096u, 16384u, 65514u}) {
      for (size_t aadLen : {0u, 13u, 64u}) {
        SCOPED_TRACE(fmt::format("key {} bytes, {} bytes, aad {}", keyLen, n, aadLen));
        std::vector<uint8_t> plain(n), aad(aadLen), nonce(dtls::kAesGcmNonce);
        // The cast keeps the low eight bits: for n = 16 and i = 2, 262 + 16 = 278 becomes 22.
        // Adding n shifts the pattern from one length to the next.
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 131 + n);
        for (size_t i = 0; i < aadLen; ++i) aad[i] = static_cast<uint8_t>(i + 7);
        for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(n + i);
        std::vector<uint8_t> a(n), b(n);
        uint8_t tagA[dtls::kAesGcmTag], tagB[dtls::kAesGcmTag];
        ASSERT_TRUE(mine->Seal(nonce.data(), aad, plain, a.data(), tagA));
        ASSERT_TRUE(reference->Seal(nonce.data(), aad, plain, b.data(), tagB));
        // ASSERT ends the test at the first mismatch; the trace above then names the key size and
        // both lengths.
        ASSERT_EQ(a, b);
        ASSERT_EQ(0, std::memcmp(tagA, tagB, sizeof tagA));
        std::vector<uint8_t> back(n);
        ASSERT_TRUE(reference->Open(nonce.data(), aad, a, back.data(), tagA));
        ASSERT_EQ(back, plain);
        // Opens in place, so b changes from ciphertext to plaintext; a still holds the ciphertext
        // for the check below.
        ASSERT_TRUE(mine->Open(nonce.data(), aad, b, b.data(), tagB));
        ASSERT_EQ(b, plain);
        if (n > 0) {
          // Changes the last byte, which for a length like 17 lies alone in the partial block. An
          // empty message has no such byte, hence the condition.
          a[n - 1] ^= 0x80;
          EXPECT_FALSE(mine->Open(nonce.data(), aad, a, back.data(), tagA));
        }
      }
    }
  }
}

TEST_P(AesGcmEngines, RefusesKeysOfOtherSizes) {
  // 24 bytes is a valid AES key size, AES-192, but it is refused here too; 15 and 33 lie one byte
  // off the accepted sizes.
  for (size_t keyLen : {0u, 15u, 24u, 33u})
    EXPECT_EQ(dtls::MakeAesGcm(std::vector<uint8_t>(keyLen), GetParam()), nullptr);
}

// The GCM calls taken from the library's CPU detection are the ones its own
// manager set-up picks on this CPU.
TEST(IpsecMb, TakesThePathItsManagerWould) {
  // This is a plain TEST without the fixture, so it has to do the skip itself.
  if (!dtls::ProbeIpsecMb().usable) GTEST_SKIP() << "libipsec-mb: " << dtls::ProbeIpsecMb().detail;
  EXPECT_TRUE(dtls::IpsecMbPathIsTheManagers()) << dtls::ProbeIpsecMb().detail;
}

INSTANTIATE_TEST_SUITE_P(Both, AesGcmEngines, ::testing::Values(AesGcmEngine::OpenSsl, AesGcmEngine::IpsecMb),
                         [](const auto& info) {
                           // Makes the test names end in the engine's name instead of an index.
                           return std::string(info.param == AesGcmEngine::IpsecMb ? "IpsecMb" : "OpenSsl");
                         });

// Builds a key from a seed: 10 gives bytes 10, 13, 16 and so on, 90 gives 90, 93, 96. The seed is
// in the salt as well, so the two directions differ in both parts.
dtls::GcmKey recordKey(size_t keyLen, uint8_t seed) {
  dtls::GcmKey k;
  k.keyLen = keyLen;
  for (size_t i = 0; i < keyLen; ++i) k.key[i] = static_cast<uint8_t>(seed + i * 3);
  k.salt = {seed, 1, 2, 3};
  return k;
}

// Records sealed by one engine's record layer and opened by the other's:
// data in order and out of order inside the window, replays, changed bytes,
// an old epoch and a short buffer each get their answer.
TEST_P(AesGcmEngines, RecordsSealedByOneEngineOpenWithTheOther) {
  using Opened = dtls::DtlsRecords::Opened;
  for (size_t keyLen : {16u, 32u}) {
    SCOPED_TRACE(fmt::format("key {} bytes", keyLen));
    // The two ends get the keys in opposite order, so what the client seals with is what the
    // gateway opens with.
    const dtls::GcmKey up = recordKey(keyLen, 10), down = recordKey(keyLen, 90);
    auto client = dtls::DtlsRecords::WithKeys(up, down, 1, 5, 0, GetParam());
    auto gateway = dtls::DtlsRecords::WithKeys(down, up, 1, 1, 4, AesGcmEngine::OpenSsl);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(gateway, nullptr);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t n : {0u, 1u, 100u, 1333u, 1400u}) {
      // The fill byte is the length's low eight bits, 1333 giving 53, so the opened data can be
      // checked from its length alone.
      std::vector<uint8_t> plain(n, static_cast<uint8_t>(n)), rec(n + dtls::kDtlsSealOverhead);
      ASSERT_EQ(client->Seal(dtls::kRecordApplicationData, plain, rec.data()), rec.size());
      sent.push_back(rec);
    }
    // Sized for the longest record, 1400 bytes, and reused; bytes beyond r.length may be left from
    // an earlier record, so the check stops there.
    std::vector<uint8_t> out(1400);
    auto open = [&](const std::vector<uint8_t>& rec, std::span<uint8_t> into) { return gateway->Open(rec, into); };
    // Out of order (the third first), then the rest, then all again.
    for (size_t i : {2u, 0u, 1u, 3u, 4u}) {
      auto r = open(sent[i], out);
      ASSERT_EQ(r.what, Opened::Record) << i;
      EXPECT_EQ(r.type, dtls::kRecordApplicationData);
      EXPECT_EQ(r.consumed, sent[i].size());
      ASSERT_EQ(r.length, sent[i].size() - dtls::kDtlsSealOverhead);
      EXPECT_TRUE(std::all_of(out.begin(), out.begin() + r.length, [&](uint8_t b) { return b == uint8_t(r.length); }));
    }
    // Sealed correctly, but already accepted once, so the replay check is what turns them away.
    for (const auto& rec : sent) EXPECT_EQ(open(rec, out).what, Opened::Dropped);

    // The gateway first sees this record in damaged copies. Those carry its sequence number yet
    // must not use it up: the intact record still gets as far as TooLong below, where a number
    // marked as seen would give Dropped.
    std::vector<uint8_t> plain(200, 0x42), rec(200 + dtls::kDtlsSealOverhead);
    ASSERT_GT(client->Seal(dtls::kRecordApplicationData, plain, rec.data()), 0u);
    // These touch the content type, the low byte of the epoch, the explicit nonce, the end of the
    // ciphertext and the tag, which fills the last 16 bytes.
    for (size_t at : {size_t{0}, size_t{4}, dtls::kDtlsRecordHeader + 2, rec.size() - 20, rec.size() - 1}) {
      auto bad = rec;
      bad[at] ^= 0x01;
      EXPECT_EQ(open(bad, out).what, Opened::Dropped) << "byte " << at;
    }
    auto oldEpoch = rec;
    oldEpoch[4] = 0;
    EXPECT_EQ(open(oldEpoch, out).what, Opened::Dropped);
    // One byte is missing, so the header announces more than is there; that is reported as Broken,
    // apart from a whole record that fails its checks.
    EXPECT_EQ(open(std::vector<uint8_t>(rec.begin(), rec.end() - 1), out).what, Opened::Broken);
    // One byte less than the 200 the record holds.
    std::vector<uint8_t> shortOut(199);
    EXPECT_EQ(open(rec, shortOut).what, Opened::TooLong);
    EXPECT_EQ(open(rec, out).what, Opened::Dropped);  // TooLong still counted it as seen
  }
}

}  // namespace
