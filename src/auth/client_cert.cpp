#include "auth/client_cert.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "auth/http_get.h"
#include "logger/logger.h"
#include "utils/openssl_errors.h"

namespace velmo::auth {

namespace {

bool supportedKey(EVP_PKEY* k) {
  int t = EVP_PKEY_get_base_id(k);
  return t == EVP_PKEY_RSA || t == EVP_PKEY_RSA_PSS || t == EVP_PKEY_EC || t == EVP_PKEY_ED25519;
}

// The iterations the decoder's key derivations will run, against the bound.
class DerivationBudget {
 public:
  explicit DerivationBudget(uint64_t max) : max_(max) {}

  // An ASN.1 count; a missing one counts as 1, a negative or huge one as too much.
  bool spend(const ASN1_INTEGER* count) {
    long v = count == nullptr ? 1 : ASN1_INTEGER_get(count);
    return spendUnits(v < 0 ? UINT64_MAX : static_cast<uint64_t>(v));
  }
  bool spendUnits(uint64_t units) {
    if (units > max_ - used_) return false;
    used_ += units;
    return true;
  }
  // The work of a password-based encryption algorithm (PKCS#12 PBE or PBES2).
  bool spend(const X509_ALGOR* alg) {
    if (alg == nullptr) return true;
    const ASN1_TYPE* param = alg->parameter;
    if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
      std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(
          static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), param)), PBEPARAM_free);
      return pbe == nullptr || spend(pbe->iter);  // unreadable: the decoder refuses it
    }
    std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), param)), PBE2PARAM_free);
    if (pbe2 == nullptr || pbe2->keyfunc == nullptr) return true;
    const ASN1_TYPE* kdf = pbe2->keyfunc->parameter;
    switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
      case NID_id_pbkdf2: {
        std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> k(
            static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf)), PBKDF2PARAM_free);
        return k == nullptr || spend(k->iter);
      }
      case NID_id_scrypt: {
        std::unique_ptr<SCRYPT_PARAMS, decltype(&SCRYPT_PARAMS_free)> k(
            static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf)),
            SCRYPT_PARAMS_free);
        if (k == nullptr) return true;
        // N × r × p blocks of 128 bytes, about one PBKDF2 iteration each.
        uint64_t units = 1;
        for (const ASN1_INTEGER* f : {k->costParameter, k->blockSize, k->parallelizationParameter}) {
          uint64_t v = 0;
          if (f == nullptr || ASN1_INTEGER_get_uint64(&v, f) != 1 || v > max_) return false;
          units *= std::max<uint64_t>(v, 1);
          if (units > max_) return false;
        }
        return spendUnits(units);
      }
      default:
        return true;
    }
  }
  bool spend(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
    if (depth > 8) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (!spend(alg)) return false;
      } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
        if (!spend(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return false;
      }
    }
    return true;
  }

 private:
  uint64_t max_;
  uint64_t used_ = 0;
};

// Whether the file's derivations (its MAC, its encrypted contents and every
// shrouded key, as the decoder will run them) stay within the budget.
bool derivationsFit(PKCS12* p12, uint64_t maxWork) {
  DerivationBudget budget(maxWork);
  const ASN1_INTEGER* macIter = nullptr;
  const X509_ALGOR* macAlg = nullptr;
  PKCS12_get0_mac(nullptr, &macAlg, nullptr, &macIter, p12);
  // The MAC is checked with the empty and with no password: twice at worst.
  if (macAlg != nullptr && (!budget.spend(macIter) || !budget.spend(macIter))) return false;
  std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
      PKCS12_unpack_authsafes(p12), [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); });
  if (safes == nullptr) return true;  // the decoder refuses it
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int kind = OBJ_obj2nid(p7->type);
    if (kind == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (kind == NID_pkcs7_encrypted) {
      if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) continue;
      // Once for the decoder, once for the look inside here.
      const X509_ALGOR* alg = p7->d.encrypted->enc_data->algorithm;
      if (!budget.spend(alg) || !budget.spend(alg)) return false;
      bags = PKCS12_unpack_p7encdata(p7, "", 0);
      // The decoder opens a file without MAC, or whose MAC verifies so, with
      // no password at all, which the legacy PKCS#12 ciphers derive to
      // another key than the empty one: the bags may be readable only so.
      if (bags == nullptr) {
        if (!budget.spend(alg)) return false;
        bags = PKCS12_unpack_p7encdata(p7, nullptr, 0);
      }
    }
    bool fit = bags == nullptr || budget.spend(bags, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    if (!fit) return false;
  }
  return true;
}

enum class Refusal { kNone, kTooCostly };

base::Result<ClientCert> decodeOnce(std::string_view der, uint64_t maxDerivationWork, Refusal& refusal) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (p12 == nullptr) return base::Fail(utils::OpenSslFailure("pkcs12"));
  if (!derivationsFit(p12, maxDerivationWork)) {
    PKCS12_free(p12);
    ERR_clear_error();
    refusal = Refusal::kTooCostly;
    return base::Fail("pkcs12: key derivation iteration counts too large");
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int ok = PKCS12_parse(p12, "", &key, &cert, &ca);
  PKCS12_free(p12);
  sk_X509_pop_free(ca, X509_free);  // CA certificates are not offered
  ClientCert cc{std::unique_ptr<X509, X509Free>(cert), std::unique_ptr<EVP_PKEY, PkeyFree>(key)};
  if (ok != 1) return base::Fail(utils::OpenSslFailure("pkcs12"));
  if (!cc.Key || !cc.Cert) return base::Fail("pkcs12: expected a private key and its certificate");
  return cc;
}

// Older certificate files use RC2 and friends, which OpenSSL 3 keeps in its
// legacy provider (the default provider stays available beside it). It is
// loaded for the first file that needs it, not before: Debian's module links
// the shared libcrypto, which the client, linked with the static one, would
// otherwise map at every connection (2.2 MB resident). True when it is
// loaded.
std::atomic<bool> legacyLoaded{false};
bool loadLegacy() {
  static std::once_flag once;
  std::call_once(once, [] {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ERR_clear_error();
    if (legacy == nullptr) return;
    std::atexit([] { OSSL_PROVIDER_unload(legacy); });
    legacyLoaded.store(true);
  });
  return legacyLoaded.load();
}

}  // namespace

base::Result<ClientCert> DecodeP12(std::string_view der, uint64_t maxDerivationWork) {
  // Also keeps the length within what the decoder's long can hold.
  if (der.size() > kMaxP12Size) return base::Fail(fmt::format("pkcs12: larger than {} bytes", kMaxP12Size));
  const bool hadLegacy = legacyLoaded.load();
  Refusal refusal = Refusal::kNone;
  auto cc = decodeOnce(der, maxDerivationWork, refusal);
  // A file the default provider could not open is read once more with the
  // legacy one. Without it the budget saw no more than it will now (a safe
  // it cannot decrypt hides its bags), so a refusal stands; the two passes
  // together stay within twice the budget.
  if (cc || refusal == Refusal::kTooCostly || hadLegacy || !loadLegacy()) return cc;
  return decodeOnce(der, maxDerivationWork, refusal);
}

namespace {
std::atomic<bool> loopbackAllowed{false};
}  // namespace

void AllowLoopbackCertificateFetch(bool allowed) { loopbackAllowed = allowed; }

base::Result<ClientCert> ParseP12(const std::string& url) {
  logger::Debugf("p12:{}", url);
  HttpGot f = HttpGet(url, {.timeout = std::chrono::seconds(kDownloadTimeoutSeconds),
                            .maxBody = kMaxP12Size,
                            .publicOnly = !loopbackAllowed.load()});
  if (!f.requestError.empty()) {
    logger::Errorf("文件请求失败:{}", f.requestError);
    return base::Fail(f.requestError, true);
  }
  if (!f.readError.empty()) {
    logger::Errorf("文件读取失败:{}", f.readError);
    return base::Fail(f.readError, true);
  }
  auto cc = DecodeP12(f.body);
  OPENSSL_cleanse(f.body.data(), f.body.size());
  if (!cc) {
    logger::Errorf("文件解析失败:{}", cc.error().text());
    return cc;
  }
  std::string bad;
  if (!supportedKey(cc->Key.get()))
    bad = "tls: unsupported private key type";
  else if (X509_check_private_key(cc->Cert.get(), cc->Key.get()) != 1)
    bad = utils::OpenSslFailure("tls: private key does not match public key");
  if (!bad.empty()) {
    logger::Errorf("加密失败:{}", bad);
    return base::Fail(bad);
  }
  return cc;
}

}  // namespace velmo::auth
