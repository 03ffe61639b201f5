// A build without libipsec-mb (not x86-64, macOS, or the library not found):
// OpenSSL is the only AES-GCM engine.
#include "dtls/aes_gcm.h"

namespace velmo::dtls {

const IpsecMbProbe& ProbeIpsecMb() {
  static const IpsecMbProbe probe{false, "this build has no libipsec-mb"};
  return probe;
}

std::unique_ptr<AesGcm> MakeIpsecMbAesGcm(std::span<const uint8_t>) { return nullptr; }

bool IpsecMbPathIsTheManagers() { return true; }

}  // namespace velmo::dtls
