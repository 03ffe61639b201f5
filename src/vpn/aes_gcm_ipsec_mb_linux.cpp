// AES-GCM through libipsec-mb's direct GCM calls, on the path its manager
// picked for this CPU. The manager is set up once and only read after that,
// so every thread calls through it; each record's GCM state is on the stack.
//
// Sanitizer builds keep this engine: the library is not instrumented, just
// as OpenSSL is not, so either engine's own reads and writes go unchecked
// and ours around them are checked the same.
#include <openssl/crypto.h>

#include <cstring>

// The header declares the key schedule's 64-byte alignment only under LINUX.
#ifndef LINUX
#define LINUX 1
#endif
#include <intel-ipsec-mb.h>

#include "vpn/aes_gcm.h"

namespace velmo::vpn {

namespace {

struct Manager {
  IMB_MGR* mgr = nullptr;
  IpsecMbProbe probe;
};

std::string_view archName(IMB_ARCH arch) {
  switch (arch) {
    case IMB_ARCH_SSE:
      return "SSE";
    case IMB_ARCH_AVX:
      return "AVX";
    case IMB_ARCH_AVX2:
      return "AVX2";
    case IMB_ARCH_AVX512:
      return "AVX-512";
    default:
      return "none";
  }
}

const Manager& manager() {
  static const Manager m = [] {
    Manager m;
    IMB_MGR* mgr = alloc_mb_mgr(0);
    if (mgr == nullptr) {
      m.probe.detail = "libipsec-mb: no manager";
      return m;
    }
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(mgr, &arch);
    if (const int err = imb_get_errno(mgr); err != 0) {
      m.probe.detail = std::string("libipsec-mb: ") + imb_get_strerror(err);
    } else if ((mgr->features & IMB_FEATURE_AESNI) == 0 || arch == IMB_ARCH_NOAESNI || arch == IMB_ARCH_NONE) {
      m.probe.detail = "the CPU has no AES-NI";
    } else {
      m.mgr = mgr;
      m.probe.usable = true;
      m.probe.detail = std::string(archName(arch)) + ((mgr->features & IMB_FEATURE_VAES) != 0 ? " with VAES" : "");
      return m;
    }
    free_mb_mgr(mgr);
    return m;
  }();
  return m;
}

class IpsecMbAesGcm final : public AesGcm {
 public:
  IpsecMbAesGcm(const IMB_MGR* mgr, std::span<const uint8_t> key) {
    if (key.size() == 16) {
      mgr->gcm128_pre(key.data(), &keys_);
      seal_ = mgr->gcm128_enc;
      open_ = mgr->gcm128_dec;
    } else {
      mgr->gcm256_pre(key.data(), &keys_);
      seal_ = mgr->gcm256_enc;
      open_ = mgr->gcm256_dec;
    }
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

const IpsecMbProbe& ProbeIpsecMb() { return manager().probe; }

std::unique_ptr<AesGcm> MakeIpsecMbAesGcm(std::span<const uint8_t> key) {
  const Manager& m = manager();
  if (m.mgr == nullptr || (key.size() != 16 && key.size() != 32)) return nullptr;
  return std::make_unique<IpsecMbAesGcm>(m.mgr, key);
}

}  // namespace velmo::vpn
