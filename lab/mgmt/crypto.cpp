#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "utils/hex.h"

namespace velmo::mgmt {

namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::vector<unsigned char> randomBytes(size_t n) {
  std::vector<unsigned char> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

std::string base64(const std::vector<unsigned char>& in) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes. A
  // 16-byte salt needs 25 bytes here and is cut to 24 characters below.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Input must be padded to a multiple of four. A 32-byte hash is 44 characters ending in one '=':
// the decoder reports 33 bytes, and the padding loop brings that to 32.
bool unbase64(std::string_view in, std::vector<unsigned char>& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out.assign(in.size() / 4 * 3 + 1, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;
  out.resize(len);
  return true;
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
                                  size_t len) {
  std::vector<unsigned char> out(len);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(len), out.data()) != 1)
    throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
  return out;
}

struct Parsed {
  int iterations = 0;
  std::vector<unsigned char> salt, hash;
};

// Splits at every '$', keeping empty fields, and wants exactly four. Base64 has no '$', so the
// separator can't occur inside the salt or the hash. On false, p may be partly filled and must not
// be used.
bool parse(std::string_view stored, Parsed& p) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t d = stored.find('$', pos);
    parts.push_back(stored.substr(pos, d == std::string_view::npos ? std::string_view::npos : d - pos));
    if (d == std::string_view::npos) break;
    pos = d + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int it = 0;
  for (char c : parts[1]) {
    // The limit is tested before the digit is added, so the count can reach 100,000,009 at most,
    // which fits a 32-bit int.
    if (c < '0' || c > '9' || it > 10'000'000) return false;
    it = it * 10 + (c - '0');
  }
  // Also catches an empty field, which leaves 0. HashPassword doesn't check its argument: a count
  // below 1000 yields a form that is refused here.
  if (it < 1000) return false;
  p.iterations = it;
  return unbase64(parts[2], p.salt) && unbase64(parts[3], p.hash) && p.salt.size() >= 8 && !p.hash.empty();
}

}  // namespace

std::string RandomDigits(int n) {
  std::string out;
  // Bytes from 250 up are dropped, so one draw can fall short and another round fills the rest. A
  // byte of 137 gives '7'. For n of zero or less the result is empty.
  while (static_cast<int>(out.size()) < n) {
    // 250 is the largest multiple of 10 below 256: no digit is favoured.
    for (unsigned char b : randomBytes(static_cast<size_t>(n)))
      if (b < 250 && static_cast<int>(out.size()) < n) out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

std::string RandomHex(int bytes) { return utils::HexEncode(randomBytes(static_cast<size_t>(bytes))); }

std::string HashPassword(std::string_view password, int iterations) {
  auto salt = randomBytes(kSaltBytes);
  auto hash = pbkdf2(password, salt, iterations, kHashBytes);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64(salt) + "$" + base64(hash);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  Parsed p;
  if (!parse(stored, p)) return false;
  // Count, salt and length come from the stored form, so hashes made with another iteration count
  // still verify, and both buffers have the same size for the comparison.
  auto got = pbkdf2(password, p.salt, p.iterations, p.hash.size());
  return CRYPTO_memcmp(got.data(), p.hash.data(), got.size()) == 0;
}

base::Status CheckPasswordHash(std::string_view stored) {
  Parsed p;
  if (!parse(stored, p)) return base::Fail("not a pbkdf2-sha256$<iterations>$<salt>$<hash> password hash");
  return {};
}

bool SameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must be found equal first.
  // Two empty values count as equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmo::mgmt
