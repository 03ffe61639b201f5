/*
 * Maps between suite IDs, OpenSSL names and table entries, and applies a chosen list to an OpenSSL
 * context. A gateway's text goes through StandardSuiteFor into OfferedSuites, whose result
 * ConfigureContext sets and then reads back to verify. Once a connection has agreed on a suite,
 * the Negotiated functions report it.
 */
#include "ciphersuite/cipher_suite.h"

#include <openssl/err.h>

#include "utils/openssl_errors.h"

namespace velmo::ciphersuite {

namespace {
// Level 2 (112-bit keys, no RC4) still allows RSA key transport; level 3
// would demand forward secrecy and so refuse 0x009C.
constexpr int kSecurityLevel = 2;
}  // namespace

// The pointer refers to the constant table, so it stays valid and must not be freed; null means
// the ID isn't listed.
const Suite* SuiteByID(uint16_t id) {
  for (const Suite& s : AllSuites)
    if (s.ID == id) return &s;
  return nullptr;
}

const Suite* SuiteByOpenSSLName(std::string_view name) {
  for (const Suite& s : AllSuites)
    if (s.OpenSSLName == name) return &s;
  return nullptr;
}

const Suite& StandardSuiteFor(std::string_view dtlsCipherSuite) {
  if (dtlsCipherSuite == TLSEcdheRsaWithAes128GcmSha256.OpenSSLName) return TLSEcdheRsaWithAes128GcmSha256;
  if (dtlsCipherSuite == TLSEcdheRsaWithAes256GcmSha384.OpenSSLName) return TLSEcdheRsaWithAes256GcmSha384;
  if (dtlsCipherSuite == TLSEcdheEcdsaWithAes128GcmSha256.OpenSSLName) return TLSEcdheEcdsaWithAes128GcmSha256;
  if (dtlsCipherSuite == TLSEcdheEcdsaWithAes256GcmSha384.OpenSSLName) return TLSEcdheEcdsaWithAes256GcmSha384;
  return TLSEcdheEcdsaWithAes128GcmSha256;
}

// The two entries always differ, because StandardSuiteFor never returns the RSA one. A duplicate
// would appear once in OpenSSL's list and fail the count check in ConfigureContext.
std::array<Suite, 2> OfferedSuites(std::string_view dtlsCipherSuite) {
  return {TLSRsaWithAes128GcmSha256, StandardSuiteFor(dtlsCipherSuite)};
}

std::string CipherList(std::span<const Suite> suites) {
  std::string out;
  for (const Suite& s : suites) {
    if (!out.empty()) out += ':';
    out += s.OpenSSLName;
  }
  return out;
}

std::string StatusName(uint16_t id, std::string_view libraryName) {
  if (id == TLSRsaWithAes128GcmSha256.ID) return std::string(TLSRsaWithAes128GcmSha256.Name);
  return std::string(libraryName);
}

uint16_t NegotiatedID(const SSL* ssl) {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  // 0 stands for no suite agreed yet.
  return c == nullptr ? 0 : SSL_CIPHER_get_protocol_id(c);
}

std::string NegotiatedName(const SSL* ssl) {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (c == nullptr) return {};
  const char* std = SSL_CIPHER_standard_name(c);
  // The library has no standard name for some ciphers; its own name then takes the place.
  return StatusName(SSL_CIPHER_get_protocol_id(c), std == nullptr ? SSL_CIPHER_get_name(c) : std);
}

base::Status ConfigureContext(SSL_CTX* ctx, std::span<const Suite> suites) {
  // OpenSSL's error queue is per thread and outlives calls, so old entries could otherwise be
  // mistaken for failures of this setup.
  ERR_clear_error();
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1)
    return base::Fail("dtls protocol version: " + utils::OpenSslErrors("unknown error"));
  std::string list = CipherList(suites);
  // TLS 1.3 suites sit in the same list; DTLS 1.2 never sends them.
  if (SSL_CTX_set_ciphersuites(ctx, "") != 1)
    return base::Fail("dtls cipher list: " + utils::OpenSslErrors("unknown error"));
  // OpenSSL skips names it doesn't know and succeeds if at least one suite remains, so success
  // here doesn't prove the list is complete.
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
    return base::Fail("dtls cipher list: " + utils::OpenSslErrors("unknown error"));
  // Every suite must have survived: a silently dropped one would change the offer.
  STACK_OF(SSL_CIPHER)* active = SSL_CTX_get_ciphers(ctx);
  if (active == nullptr || static_cast<size_t>(sk_SSL_CIPHER_num(active)) != suites.size())
    return base::Fail("dtls cipher list: not every suite is available: " + list);
  // The client's order expresses its preference, so position i must hold the same ID as suites[i].
  // The count check above keeps the index within the active list.
  for (size_t i = 0; i < suites.size(); ++i)
    if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(active, static_cast<int>(i))) != suites[i].ID)
      return base::Fail("dtls cipher list: order changed: " + list);
  return {};
}

const SSL_CIPHER* FindCipher(const SSL* ssl, const Suite& suite) {
  // The lookup wants the ID as on the wire, high byte first: 0xC02B becomes 0xC0, 0x2B. It gives
  // null if the library lacks the suite.
  const unsigned char bytes[2] = {static_cast<unsigned char>(suite.ID >> 8), static_cast<unsigned char>(suite.ID)};
  return SSL_CIPHER_find(const_cast<SSL*>(ssl), bytes);
}

}  // namespace velmo::ciphersuite
