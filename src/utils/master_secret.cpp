/*
 * Sets two fixed bytes and fills the other 46 from OpenSSL's private random generator, returning
 * no secret on failure.
 */
#include "utils/master_secret.h"

#include "utils/openssl_errors.h"

#include <openssl/rand.h>

namespace velmo::utils {

base::Result<MasterSecret> MakeMasterSecret() {
  MasterSecret s{};
  s[0] = 0xFE;
  s[1] = 0xFD;
  if (RAND_priv_bytes(s.data() + 2, static_cast<int>(s.size() - 2)) != 1) {
    return base::Fail(OpenSslFailure("random source"));
  }
  return s;
}

}  // namespace velmo::utils
