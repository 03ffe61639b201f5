/*
 * Checks the cipher suite table and the functions that choose from it against fixed ids and
 * against OpenSSL itself. The tests follow a gateway's suite name to the pair of suites offered,
 * then to the list text and the configured context. The first suite offered is always 0x009C, and
 * the gateway's name affects only the second.
 */
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "ciphersuite/cipher_suite.h"

namespace cs = velmo::ciphersuite;

TEST(CipherSuite, OwnSuiteIdentity) {
  EXPECT_EQ(cs::TLSRsaWithAes128GcmSha256.ID, 0x009C);
  EXPECT_EQ(cs::TLSRsaWithAes128GcmSha256.Name, "TLS_RSA_WITH_AES_128_GCM_SHA256");
  // For this id the name comes from the table, whatever text is passed as the library's name.
  EXPECT_EQ(cs::StatusName(0x009C, "whatever the library says"), "TLS_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(cs::StatusName(0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"), "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384");
}

// A name that isn't matched, is empty or differs in case falls back to 0xC02B. So does
// AES128-GCM-SHA256: it already stands first in the offer, and a second entry for it would add
// nothing.
TEST(CipherSuite, GatewayChoiceMapsToTheOneStandardSuiteOffered) {
  struct Case {
    std::string gateway;
    uint16_t offered;
  };
  const Case cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", 0xC02F},
      {"ECDHE-RSA-AES256-GCM-SHA384", 0xC030},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C},
      {"AES128-GCM-SHA256", 0xC02B},
      {"", 0xC02B},
      {"Unknown", 0xC02B},
      {"ecdhe-rsa-aes128-gcm-sha256", 0xC02B},
  };
  for (const Case& c : cases) {
    auto offer = cs::OfferedSuites(c.gateway);
    EXPECT_EQ(offer[0].ID, 0x009C) << c.gateway;
    EXPECT_EQ(offer[1].ID, c.offered) << c.gateway;
  }
}

// Our names and ids are OpenSSL's: the library gives each suite the same
// standard name and wire id.
TEST(CipherSuite, TableAgreesWithOpenSSL) {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  SSL* ssl = SSL_new(ctx);
  for (const cs::Suite& s : cs::AllSuites) {
    const SSL_CIPHER* c = cs::FindCipher(ssl, s);
    ASSERT_NE(c, nullptr) << s.Name;
    EXPECT_EQ(SSL_CIPHER_get_protocol_id(c), s.ID);
    EXPECT_EQ(std::string(SSL_CIPHER_standard_name(c)), s.Name);
    EXPECT_EQ(std::string(SSL_CIPHER_get_name(c)), s.OpenSSLName);
    // Compares addresses, so both lookups must return the table's own entry and not a copy.
    EXPECT_EQ(cs::SuiteByID(s.ID), &s);
    EXPECT_EQ(cs::SuiteByOpenSSLName(s.OpenSSLName), &s);
  }
  // A real OpenSSL name that the table leaves out, so the lookup has to answer null instead of a
  // near match.
  EXPECT_EQ(cs::SuiteByOpenSSLName("AES256-GCM-SHA384"), nullptr);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// The context offers exactly the two suites, own suite first, at a security
// level that still allows RSA key transport.
TEST(CipherSuite, ContextOffersExactlyTheTwoSuitesInOrder) {
  for (const cs::Suite& gw : cs::AllSuites) {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    auto offer = cs::OfferedSuites(gw.OpenSSLName);
    ASSERT_TRUE(cs::ConfigureContext(ctx, offer)) << gw.Name;
    SSL* ssl = SSL_new(ctx);
    // This list leaves out suites that the context's security level or protocol versions disable,
    // so a count of 2 shows that both can really be sent. The caller owns the stack and frees it.
    STACK_OF(SSL_CIPHER)* sent = SSL_get1_supported_ciphers(ssl);
    ASSERT_EQ(sk_SSL_CIPHER_num(sent), 2) << gw.Name;
    EXPECT_EQ(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(sent, 0)), 0x009C);
    EXPECT_EQ(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(sent, 1)), offer[1].ID);
    sk_SSL_CIPHER_free(sent);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
}

// The text joins OpenSSL's own names with colons in offer order, so the own suite keeps its place
// in front.
TEST(CipherSuite, CipherListText) {
  EXPECT_EQ(cs::CipherList(cs::OfferedSuites("ECDHE-RSA-AES256-GCM-SHA384")),
            "AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
}
