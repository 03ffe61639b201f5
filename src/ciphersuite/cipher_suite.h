// The five DTLS 1.2 suites the client can name, the one suite it offers
// beside its own (TLS_RSA_WITH_AES_128_GCM_SHA256), and the OpenSSL settings
// that make a context offer exactly those, in that order.
//
// The program's own suite performs no key exchange of its own: it serves the
// resumed sessions whose master secret the tunnel request already carried.
// Its record protection (AES-128-GCM, TLS 1.2 PRF) is OpenSSL's.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/error.h"

namespace velmo::ciphersuite {

struct Suite {
  uint16_t ID;
  std::string_view Name;         // standard (IANA) name
  std::string_view OpenSSLName;  // as in OpenSSL cipher lists and in X-DTLS12-CipherSuite
};

inline constexpr Suite TLSRsaWithAes128GcmSha256{0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"};
inline constexpr Suite TLSEcdheRsaWithAes128GcmSha256{0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                      "ECDHE-RSA-AES128-GCM-SHA256"};
inline constexpr Suite TLSEcdheRsaWithAes256GcmSha384{0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                                      "ECDHE-RSA-AES256-GCM-SHA384"};
inline constexpr Suite TLSEcdheEcdsaWithAes128GcmSha256{0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                                        "ECDHE-ECDSA-AES128-GCM-SHA256"};
inline constexpr Suite TLSEcdheEcdsaWithAes256GcmSha384{0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                                        "ECDHE-ECDSA-AES256-GCM-SHA384"};

// Every suite a gateway may choose from the tunnel request's list.
inline constexpr std::array<Suite, 5> AllSuites{TLSEcdheEcdsaWithAes256GcmSha384, TLSEcdheRsaWithAes256GcmSha384,
                                                TLSEcdheEcdsaWithAes128GcmSha256, TLSEcdheRsaWithAes128GcmSha256,
                                                TLSRsaWithAes128GcmSha256};

const Suite* SuiteByID(uint16_t id);
// By the OpenSSL name a gateway writes in X-DTLS12-CipherSuite; exact match.
const Suite* SuiteByOpenSSLName(std::string_view name);

// The one standard suite offered beside the program's own, from the
// gateway's X-DTLS12-CipherSuite text. Unknown texts (the empty one and
// "AES128-GCM-SHA256" included) give TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256.
const Suite& StandardSuiteFor(std::string_view dtlsCipherSuite);

// What the client offers, in order: the program's own suite, then the mapped one.
std::array<Suite, 2> OfferedSuites(std::string_view dtlsCipherSuite);

// "A:B:..." for SSL_CTX_set_cipher_list.
std::string CipherList(std::span<const Suite> suites);

// The text the status shows for a negotiated suite: the program's own name
// for 0x009C, otherwise the library's standard name.
std::string StatusName(uint16_t id, std::string_view libraryName);
// The same for an established connection; empty before a suite is agreed.
std::string NegotiatedName(const SSL* ssl);
uint16_t NegotiatedID(const SSL* ssl);

// Makes ctx offer exactly the given suites in order over DTLS 1.2. The
// security level is pinned because a system-wide default may rise above the
// level at which RSA key transport (0x009C) is allowed.
base::Status ConfigureContext(SSL_CTX* ctx, std::span<const Suite> suites);

// The library's cipher object for a suite, for building sessions.
const SSL_CIPHER* FindCipher(const SSL* ssl, const Suite& suite);

}  // namespace velmo::ciphersuite
