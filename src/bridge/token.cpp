/*
 * Makes the token as hex text and checks a presented one against it.
 */
#include "bridge/token.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "utils/hex.h"

namespace velmo::bridge {

base::Result<std::string> NewBridgeToken() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return base::Fail("bridge token: no random bytes");
  std::string out = utils::HexEncode(raw);
  // A plain memset before return could be optimised away.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool TokenEquals(std::string_view expected, std::string_view given) {
  // Without the empty check, an unset token would match an empty one.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace velmo::bridge
