#include "auth/client_cert.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "logger/logger.h"

namespace velmo::auth {

namespace {

std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

struct Download {
  std::string body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t len = size * n;
  if (d->body.size() + len > kMaxP12Size) {
    d->tooLarge = true;
    return 0;
  }
  d->body.append(data, len);
  return len;
}

// Adds the lab's or the operator's CA file beside the system roots.
CURLcode addCaFile(CURL*, void* sslctx, void*) {
  const char* file = std::getenv("VELMO_CA_FILE");
  if (file == nullptr || *file == '\0') return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (X509_STORE_load_file(store, file) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Fetched {
  std::string body;
  std::string requestError;  // no answer at all
  std::string readError;     // an answer began but its body did not arrive whole
};

Fetched fetch(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetched out;
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) {
    out.requestError = "curl: cannot create a handle";
    return out;
  }
  Download d;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    out.body = std::move(d.body);
    return out;
  }
  OPENSSL_cleanse(d.body.data(), d.body.size());
  std::string why = d.tooLarge ? fmt::format("body larger than {} bytes", kMaxP12Size)
                    : *errbuf  ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf)
                               : std::string(curl_easy_strerror(rc));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  std::string text = fmt::format("Get {:?}: {}", url, why);
  (code != 0 ? out.readError : out.requestError) = std::move(text);
  return out;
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
    ERR_clear_error();
    if (legacy != nullptr) std::atexit([] { OSSL_PROVIDER_unload(legacy); });
  });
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
  ClientCert cc{std::unique_ptr<X509, X509Free>(cert), std::unique_ptr<EVP_PKEY, PkeyFree>(key)};
  if (ok != 1) return base::Fail(opensslError("pkcs12"));
  if (!cc.Key || !cc.Cert) return base::Fail("pkcs12: expected a private key and its certificate");
  return cc;
}

base::Result<ClientCert> ParseP12(const std::string& url) {
  logger::Debugf("p12:{}", url);
  Fetched f = fetch(url);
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
    bad = opensslError("tls: private key does not match public key");
  if (!bad.empty()) {
    logger::Errorf("加密失败:{}", bad);
    return base::Fail(bad);
  }
  return cc;
}

}  // namespace velmo::auth
