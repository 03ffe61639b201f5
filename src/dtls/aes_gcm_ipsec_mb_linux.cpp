// AES-GCM through libipsec-mb's direct GCM calls, on the path for this CPU.
//
// The library's manager set-up (init_mb_mgr_auto) faults in 3.7 MB of its
// code that the records never run again: the connected client's RSS went
// from 11.2 to 14.6 MiB with it. So the manager is only allocated, which
// runs the library's CPU detection, and freed again; the GCM calls are taken
// from the features it found the way its set-up takes them (the test holds
// the two side by side). Each record's GCM state is on the stack, so every
// thread calls them at once.
//
// Sanitizer builds keep this engine: the library is not instrumented, just
// as OpenSSL is not, so either engine's own reads and writes go unchecked
// and ours around them are checked the same.
#include <openssl/crypto.h>

// The header declares the key schedule's 64-byte alignment only under LINUX.
#ifndef LINUX
#define LINUX 1
#endif
#include <intel-ipsec-mb.h>

#include "dtls/aes_gcm.h"

// The AVX-512 paths: exported by the library (1.3), not declared in its header.
extern "C" {
void aes_gcm_pre_128_avx512(const void*, gcm_key_data*);
void aes_gcm_pre_256_avx512(const void*, gcm_key_data*);
void aes_gcm_enc_128_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t, const uint8_t*,
                            const uint8_t*, uint64_t, uint8_t*, uint64_t);
void aes_gcm_dec_128_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t, const uint8_t*,
                            const uint8_t*, uint64_t, uint8_t*, uint64_t);
void aes_gcm_enc_256_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t, const uint8_t*,
                            const uint8_t*, uint64_t, uint8_t*, uint64_t);
void aes_gcm_dec_256_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t, const uint8_t*,
                            const uint8_t*, uint64_t, uint8_t*, uint64_t);
void aes_gcm_pre_128_vaes_avx512(const void*, gcm_key_data*);
void aes_gcm_pre_256_vaes_avx512(const void*, gcm_key_data*);
void aes_gcm_enc_128_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t,
                                 const uint8_t*, const uint8_t*, uint64_t, uint8_t*, uint64_t);
void aes_gcm_dec_128_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t,
                                 const uint8_t*, const uint8_t*, uint64_t, uint8_t*, uint64_t);
void aes_gcm_enc_256_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t,
                                 const uint8_t*, const uint8_t*, uint64_t, uint8_t*, uint64_t);
void aes_gcm_dec_256_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, uint64_t,
                                 const uint8_t*, const uint8_t*, uint64_t, uint8_t*, uint64_t);
}

namespace velmo::dtls {

namespace {

// One path's GCM calls for both key sizes.
struct GcmPath {
  const char* name = nullptr;
  aes_gcm_pre_t pre128 = nullptr, pre256 = nullptr;
  aes_gcm_enc_dec_t seal128 = nullptr, open128 = nullptr, seal256 = nullptr, open256 = nullptr;
};

// What init_mb_mgr_auto sets for these features: the widest architecture
// whose flags are all there, and within AVX-512 the VAES code when the CPU
// has VAES and VPCLMULQDQ. No path without AES-NI: OpenSSL's is faster.
#define GCM_PATH(name, suffix)                                                                                    \
  GcmPath {                                                                                                       \
    name, aes_gcm_pre_128_##suffix, aes_gcm_pre_256_##suffix, aes_gcm_enc_128_##suffix, aes_gcm_dec_128_##suffix, \
        aes_gcm_enc_256_##suffix, aes_gcm_dec_256_##suffix                                                        \
  }

GcmPath pathFor(uint64_t features) {
  auto has = [features](uint64_t flags) { return (features & flags) == flags; };
  if (has(IMB_CPUFLAGS_AVX512)) {
    if (has(IMB_FEATURE_VAES | IMB_FEATURE_VPCLMULQDQ)) return GCM_PATH("AVX-512 with VAES", vaes_avx512);
    return GCM_PATH("AVX-512", avx512);
  }
  if (has(IMB_CPUFLAGS_AVX2)) return GCM_PATH("AVX2", avx_gen4);
  if (has(IMB_CPUFLAGS_AVX)) return GCM_PATH("AVX", avx_gen2);
  if (has(IMB_CPUFLAGS_SSE)) return GCM_PATH("SSE", sse);
  return {};
}

#undef GCM_PATH

struct Chosen {
  GcmPath path;
  IpsecMbProbe probe;
};

const Chosen& chosen() {
  static const Chosen c = [] {
    Chosen c;
    IMB_MGR* mgr = alloc_mb_mgr(0);
    if (mgr == nullptr) {
      c.probe.detail = "libipsec-mb: no manager";
      return c;
    }
    c.path = pathFor(mgr->features);
    free_mb_mgr(mgr);
    if (c.path.name == nullptr) {
      c.probe.detail = "the CPU has no AES-NI";
      return c;
    }
    c.probe.usable = true;
    c.probe.detail = c.path.name;
    return c;
  }();
  return c;
}

class IpsecMbAesGcm final : public AesGcm {
 public:
  IpsecMbAesGcm(const GcmPath& path, std::span<const uint8_t> key) {
    const bool k128 = key.size() == 16;
    (k128 ? path.pre128 : path.pre256)(key.data(), &keys_);
    seal_ = k128 ? path.seal128 : path.seal256;
    open_ = k128 ? path.open128 : path.open256;
  }
  ~IpsecMbAesGcm() override { OPENSSL_cleanse(&keys_, sizeof keys_); }
  IpsecMbAesGcm(const IpsecMbAesGcm&) = delete;
  IpsecMbAesGcm& operator=(const IpsecMbAesGcm&) = delete;

  bool Seal(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
            uint8_t* tag) override {
    gcm_context_data ctx;
    seal_(&keys_, &ctx, out, in.data(), in.size(), nonce, aad.data(), aad.size(), tag, kAesGcmTag);
    return true;
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
            const uint8_t* tag) override {
    gcm_context_data ctx;
    uint8_t computed[kAesGcmTag];
    open_(&keys_, &ctx, out, in.data(), in.size(), nonce, aad.data(), aad.size(), computed, kAesGcmTag);
    return CRYPTO_memcmp(computed, tag, kAesGcmTag) == 0;
  }

 private:
  gcm_key_data keys_;
  aes_gcm_enc_dec_t seal_;
  aes_gcm_enc_dec_t open_;
};

}  // namespace

const IpsecMbProbe& ProbeIpsecMb() { return chosen().probe; }

std::unique_ptr<AesGcm> MakeIpsecMbAesGcm(std::span<const uint8_t> key) {
  const Chosen& c = chosen();
  if (!c.probe.usable || (key.size() != 16 && key.size() != 32)) return nullptr;
  return std::make_unique<IpsecMbAesGcm>(c.path, key);
}

bool IpsecMbPathIsTheManagers() {
  const Chosen& c = chosen();
  if (!c.probe.usable) return true;
  IMB_MGR* mgr = alloc_mb_mgr(0);
  if (mgr == nullptr) return false;
  init_mb_mgr_auto(mgr, nullptr);
  const GcmPath& p = c.path;
  const bool same = imb_get_errno(mgr) == 0 && mgr->gcm128_pre == p.pre128 && mgr->gcm256_pre == p.pre256 &&
                    mgr->gcm128_enc == p.seal128 && mgr->gcm128_dec == p.open128 && mgr->gcm256_enc == p.seal256 &&
                    mgr->gcm256_dec == p.open256;
  free_mb_mgr(mgr);
  return same;
}

}  // namespace velmo::dtls
