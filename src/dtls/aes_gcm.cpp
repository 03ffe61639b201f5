// The process's AES-GCM engine, chosen once (see aes_gcm.h).
#include "dtls/aes_gcm.h"

#include "base/env_settings.h"
#include "logger/logger.h"

namespace velmo::dtls {

std::string_view AesGcmEngineName(AesGcmEngine engine) {
  return engine == AesGcmEngine::IpsecMb ? "libipsec-mb" : "OpenSSL";
}

// The environment is checked before the probe, so when OpenSSL is forced ProbeIpsecMb() is not run
// from here. The function-local static makes concurrent first callers wait for one choice, and a
// later change of the setting has no effect.
AesGcmEngine DefaultAesGcmEngine() {
  static const AesGcmEngine chosen = [] {
    if (base::Env().OpenSslAesGcm) {
      logger::Debug("AES-GCM by OpenSSL", {{"reason", "VELMO_AES_GCM=openssl"}});
      return AesGcmEngine::OpenSsl;
    }
    const IpsecMbProbe& probe = ProbeIpsecMb();
    if (probe.usable) {
      logger::Debug("AES-GCM by libipsec-mb", {{"path", probe.detail}});
      return AesGcmEngine::IpsecMb;
    }
    logger::Debug("AES-GCM by OpenSSL", {{"reason", probe.detail}});
    return AesGcmEngine::OpenSsl;
  }();
  return chosen;
}

std::unique_ptr<AesGcm> MakeAesGcm(std::span<const uint8_t> key, AesGcmEngine engine) {
  // A 24-byte AES-192 key gives null here; MakeOpenSslAesGcm takes any length but 16 for AES-256.
  if (key.size() != 16 && key.size() != 32) return nullptr;
  return engine == AesGcmEngine::IpsecMb ? MakeIpsecMbAesGcm(key) : MakeOpenSslAesGcm(key);
}

}  // namespace velmo::dtls
