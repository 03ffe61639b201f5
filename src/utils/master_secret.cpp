/*
 * Builds a master secret from two fixed bytes and 46 random ones, or returns an error instead of a
 * partly random value.
 */
#include "utils/master_secret.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace velmo::utils {

base::Result<MasterSecret> MakeMasterSecret() {
  MasterSecret s{};
  s[0] = 0xFE;
  s[1] = 0xFD;
  // Only 1 means success; the reason is then taken from OpenSSL's error queue.
  if (RAND_priv_bytes(s.data() + 2, static_cast<int>(s.size() - 2)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return base::Fail(std::string("random source: ") + buf);
  }
  return s;
}

}  // namespace velmo::utils
