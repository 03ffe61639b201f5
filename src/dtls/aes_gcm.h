// AES-GCM with one key, a 12-byte nonce and a 16-byte tag: the cipher of the
// DTLS records (dtls_record.h). Two engines behind one interface, each in a
// file of its own:
//   aes_gcm_openssl.cpp         OpenSSL EVP, everywhere;
//   aes_gcm_ipsec_mb_linux.cpp  libipsec-mb, where the build found it (x86-64):
//                               the library's CPU detection, and the path its
//                               manager would take: SSE, AVX, AVX2 or AVX-512
//                               (with VAES);
//   aes_gcm_ipsec_mb_none.cpp   a build without it.
// OpenSSL 3.0 has no VAES path: a 1,334-byte record took about 375 ns through
// EVP where libipsec-mb took about 94, byte for byte the same ciphertext.
//
// The process uses one engine, chosen at its first use and logged at Debug:
// libipsec-mb when it is there and the CPU has AES-NI (its path without
// AES-NI is slower than OpenSSL's), else OpenSSL; VELMO_AES_GCM=openssl
// forces OpenSSL (tests run both, the benchmark compares them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmo::dtls {

inline constexpr size_t kAesGcmNonce = 12;
inline constexpr size_t kAesGcmTag = 16;

// One key, set at construction. An object is used by one thread at a time;
// objects of one engine may be used on many threads at once.
class AesGcm {
 public:
  virtual ~AesGcm() = default;
  // in encrypted to out, which is in itself or does not overlap it, and the
  // tag of aad and ciphertext at tag; false when the cipher failed.
  virtual bool Seal(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
                    uint8_t* tag) = 0;
  // in decrypted to out (in itself or apart from it) and checked against
  // tag; false when it does not match: out then holds nothing to use.
  virtual bool Open(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
                    const uint8_t* tag) = 0;
};

enum class AesGcmEngine { OpenSsl, IpsecMb };

std::string_view AesGcmEngineName(AesGcmEngine engine);

// The engine this process uses (chosen, and logged, on the first call).
AesGcmEngine DefaultAesGcmEngine();

// A 16- or 32-byte key for engine (the process's by default); null when the
// engine is not usable here or the key is refused.
std::unique_ptr<AesGcm> MakeAesGcm(std::span<const uint8_t> key, AesGcmEngine engine);
inline std::unique_ptr<AesGcm> MakeAesGcm(std::span<const uint8_t> key) {
  return MakeAesGcm(key, DefaultAesGcmEngine());
}

// ---- what the engine files provide ----
std::unique_ptr<AesGcm> MakeOpenSslAesGcm(std::span<const uint8_t> key);

// Whether libipsec-mb can be used here: detail names the path its manager
// picked ("AVX-512"), or says why not.
struct IpsecMbProbe {
  bool usable = false;
  std::string detail;
};
const IpsecMbProbe& ProbeIpsecMb();
// Null unless ProbeIpsecMb().usable.
std::unique_ptr<AesGcm> MakeIpsecMbAesGcm(std::span<const uint8_t> key);
// Whether the GCM calls used are the ones the library's own manager set-up
// picks on this CPU (tests: that set-up faults in megabytes of its code).
bool IpsecMbPathIsTheManagers();

}  // namespace velmo::dtls
