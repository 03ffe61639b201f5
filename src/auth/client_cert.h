// The client certificate: a PKCS#12 file downloaded from the gateway record's
// location, opened with the empty password. Certificate and key live only in
// memory, for one connection attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace velmo::auth {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The end-entity certificate (the whole chain offered: exactly one) and its key.
struct ClientCert {
  std::unique_ptr<X509, X509Free> Cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> Key;
};

// The download waits at most this long: the connection attempt waits for it.
inline constexpr long kDownloadTimeoutSeconds = 15;
// A certificate file is a few kilobytes; anything far larger is not one.
inline constexpr size_t kMaxP12Size = 1024 * 1024;

// Downloads url (http or https; proxy from the environment; server
// certificates checked against the system roots plus VELMO_CA_FILE) and
// decodes it. Failures are logged at error level: "文件请求失败:",
// "文件读取失败:", "文件解析失败:" or "加密失败:" followed by the error.
// The address comes from the page: one on this machine or its link (the
// bridge and the file server included) is refused, naming the address.
base::Result<ClientCert> ParseP12(const std::string& url);

// Tests whose only network is loopback serve their files there.
void AllowLoopbackCertificateFetch(bool allowed);

// The key derivations a file may ask for, in iterations summed over all of
// them (its MAC, its encrypted contents, every shrouded key). Files of the
// usual tools take 2,048 to 600,000 per derivation and three derivations; a
// count near 2^31 would keep the decoder, and the connection attempt waiting
// for it, busy for an hour. At this bound decoding takes a few seconds.
inline constexpr uint64_t kMaxP12DerivationWork = 10'000'000;

// The decoding alone: PKCS#12 bytes with the empty password. A file whose
// derivations would pass maxDerivationWork is refused before any is run.
base::Result<ClientCert> DecodeP12(std::string_view der, uint64_t maxDerivationWork = kMaxP12DerivationWork);

}  // namespace velmo::auth
