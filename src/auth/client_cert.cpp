/*
 * Turns a PKCS#12 file at a URL into a certificate and private key held in memory. ParseP12
 * downloads it through HttpGet under a time and size limit, and DecodeP12 opens the bytes with the
 * empty password. ParseP12 then checks what DecodeP12 leaves open: the key type, and whether the
 * key fits the certificate. Only the two download failures pass true to base::Fail.
 */
#include "auth/client_cert.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "auth/http_get.h"
#include "logger/logger.h"

namespace velmo::auth {

namespace {

// Reports the oldest queued error and drops the rest; with an empty queue the result is just what.
std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool supportedKey(EVP_PKEY* k) {
  int t = EVP_PKEY_get_base_id(k);
  return t == EVP_PKEY_RSA || t == EVP_PKEY_RSA_PSS || t == EVP_PKEY_EC || t == EVP_PKEY_ED25519;
}

}  // namespace

base::Result<ClientCert> DecodeP12(std::string_view der) {
  // Older certificate files use RC2 and friends, which OpenSSL 3 keeps in its
  // legacy provider; the default provider stays available beside it.
  static std::once_flag once;
  std::call_once(once, [] {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    // A missing legacy provider is no failure: files with current ciphers still decode.
    ERR_clear_error();
    if (legacy != nullptr) std::atexit([] { OSSL_PROVIDER_unload(legacy); });
  });
  // Also keeps the length within what the decoder's long can hold.
  if (der.size() > kMaxP12Size) return base::Fail(fmt::format("pkcs12: larger than {} bytes", kMaxP12Size));
  // Errors left by earlier calls on this thread would otherwise be reported as this file's.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (p12 == nullptr) return base::Fail(opensslError("pkcs12"));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int ok = PKCS12_parse(p12, "", &key, &cert, &ca);
  PKCS12_free(p12);
  sk_X509_pop_free(ca, X509_free);  // CA certificates are not offered
  // Owned before the checks, so the early returns free whatever PKCS12_parse did hand out.
  ClientCert cc{std::unique_ptr<X509, X509Free>(cert), std::unique_ptr<EVP_PKEY, PkeyFree>(key)};
  if (ok != 1) return base::Fail(opensslError("pkcs12"));
  if (!cc.Key || !cc.Cert) return base::Fail("pkcs12: expected a private key and its certificate");
  return cc;
}

base::Result<ClientCert> ParseP12(const std::string& url) {
  logger::Debugf("p12:{}", url);
  HttpGot f = HttpGet(url, {.timeout = std::chrono::seconds(kDownloadTimeoutSeconds), .maxBody = kMaxP12Size});
  if (!f.requestError.empty()) {
    logger::Errorf("文件请求失败:{}", f.requestError);
    return base::Fail(f.requestError, true);
  }
  if (!f.readError.empty()) {
    logger::Errorf("文件读取失败:{}", f.readError);
    return base::Fail(f.readError, true);
  }
  auto cc = DecodeP12(f.body);
  // The body holds the private key, so it is wiped before the result is looked at, on failure too.
  OPENSSL_cleanse(f.body.data(), f.body.size());
  if (!cc) {
    logger::Errorf("文件解析失败:{}", cc.error().text());
    return cc;
  }
  std::string bad;
  if (!supportedKey(cc->Key.get()))
    bad = "tls: unsupported private key type";
  else if (X509_check_private_key(cc->Cert.get(), cc->Key.get()) != 1)
    bad = opensslError("tls: private key does not match public key");
  if (!bad.empty()) {
    logger::Errorf("加密失败:{}", bad);
    return base::Fail(bad);
  }
  return cc;
}

}  // namespace velmo::auth
