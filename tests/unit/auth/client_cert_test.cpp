// The client certificate download and decoding, with files made in the test.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "auth/client_cert.h"
#include "base/env_settings.h"
#include "unit/auth/scripted_gateway.h"

namespace velmo::testing {
namespace {

// Checks that auth::ParseP12 downloads a PKCS#12 file and yields a certificate with its matching
// key, or an error whose prefix tells the failed step. TestPki::P12 builds the files, which the
// fixture's HttpFileServer hands out over plain HTTP or a ScriptedGateway over TLS. SetUp has to
// run before a download, because the trusted CA and the proxy exemption reach the code under test
// through the environment.
std::string cn(X509* x) {
  char buf[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// Sets the iteration count of a password-based algorithm (PKCS#12 PBE, or
// PBES2 with PBKDF2) in place. The data it protects is left as it was made,
// so a changed count makes it undecryptable, but only after the derivation.
void setCount(const X509_ALGOR* constAlg, long count) {
  auto* alg = const_cast<X509_ALGOR*>(constAlg);
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
    ASSERT_NE(pbe, nullptr);
    ASN1_INTEGER_set(pbe->iter, count);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &alg->parameter);
    PBEPARAM_free(pbe);
    return;
  }
  auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  ASSERT_NE(pbe2, nullptr);
  auto* kdf =
      static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
  ASSERT_NE(kdf, nullptr);
  ASN1_INTEGER_set(kdf->iter, count);
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter);
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter);
  PBKDF2PARAM_free(kdf);
  PBE2PARAM_free(pbe2);
}

// A certificate file made as the tools make one, then with the iteration
// count of its MAC, its shrouded key or its encrypted certificate safe set
// to what a hostile or corrupt file may carry.
struct P12Make {
  const char* password = "";  // nullptr: no password, as some tools write it
  int keyNid = NID_aes_256_cbc;
  int certNid = NID_aes_256_cbc;
  bool keyInCertSafe = false;                      // the shrouded key inside the encrypted safe
  long iter = 2048;                                // what the file is made with
  long keyIter = 0;                                // the shrouded key's, when not iter
  long macCount = 0, keyCount = 0, certCount = 0;  // set afterwards when not 0
};

std::string makeP12(const Identity& id, const P12Make& m) {
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&certBags, id.cert.get());
  PKCS12_SAFEBAG* keyBag = PKCS12_add_key(m.keyInCertSafe ? &certBags : &keyBags, id.key.get(), 0,
                                          static_cast<int>(m.keyIter != 0 ? m.keyIter : m.iter), m.keyNid, m.password);
  if (certBag == nullptr || keyBag == nullptr) return {};
  if (m.keyCount != 0) {
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(keyBag), &alg, nullptr);
    setCount(alg, m.keyCount);
  }
  STACK_OF(PKCS7)* safes = nullptr;
  if (!PKCS12_add_safe(&safes, certBags, m.certNid, m.iter, m.password)) return {};
  if (m.certCount != 0) setCount(sk_PKCS7_value(safes, 0)->d.encrypted->enc_data->algorithm, m.certCount);
  if (keyBags != nullptr && !PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr)) return {};
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  if (p12 == nullptr || !PKCS12_set_mac(p12, m.password, -1, nullptr, 0, static_cast<int>(m.iter), nullptr)) return {};
  if (m.macCount != 0) {
    const ASN1_INTEGER* count = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12);
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(count), m.macCount);
  }
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  std::string out(reinterpret_cast<char*>(der), std::max(len, 0));
  OPENSSL_free(der);
  return out;
}

class ClientCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMO_CA_FILE", TestPki::Get().caFile.c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    base::LoadEnv();
    auth::AllowLoopbackCertificateFetch(true);  // this test's only network is loopback
  }
  HttpFileServer files;
};

TEST_F(ClientCertTest, KeyAndEndEntityCertificate) {
  const TestPki& pki = TestPki::Get();
  struct Row {
    const char* name;
    const Identity& id;
    bool withCa;
    bool legacy;
    std::string wantCN;
  } rows[] = {
      {"RSA", pki.clientRsa, false, false, "client-rsa"},
      {"RSA with the CA inside", pki.clientRsa, true, false, "client-rsa"},
      {"ECDSA with the CA inside", pki.clientEc, true, false, "client-ec"},
      {"ECDSA, legacy RC2/3DES file", pki.clientEc, true, true, "client-ec"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = std::string("/") + row.name + ".p12";
    // Turns the row name into a usable URL path: "RSA with the CA inside" is served as
    // /RSA_with_the_CA_inside.p12. The loop also replaces the leading slash, so it is put back
    // afterwards.
    for (auto& c : path)
      if (c == ' ' || c == ',' || c == '/') c = '_';
    path[0] = '/';
    files.Serve(path, "200 OK", TestPki::P12(row.id, row.withCa ? &pki.ca : nullptr, "", row.legacy));
    auto cc = auth::ParseP12(files.Url(path));
    ASSERT_TRUE(cc) << cc.error().text();
    // With the CA in the file there are two certificates to choose from; the name shows that the
    // client's own was picked.
    EXPECT_EQ(cn(cc->Cert.get()), row.wantCN);
    EXPECT_EQ(X509_check_private_key(cc->Cert.get(), cc->Key.get()), 1);
  }
}

// The legacy provider is loaded for the first file that needs it, not
// before. The legacy file is made by the openssl tool, so this process has
// not loaded the provider itself.
TEST(ClientCertDecode, LegacyProviderOnlyForAFileThatNeedsIt) {
  if (OSSL_PROVIDER_available(nullptr, "legacy") == 1) GTEST_SKIP() << "loaded by an earlier case of this process";
  const TestPki& pki = TestPki::Get();
  auto modern = auth::DecodeP12(TestPki::P12(pki.clientEc, nullptr, "", false));
  ASSERT_TRUE(modern) << modern.error().text();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);

  char dir[] = "/tmp/velmo-legacy-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, key = d + "/key.pem", cert = d + "/cert.pem", out = d + "/legacy.p12";
  {
    BIO* k = BIO_new_file(key.c_str(), "w");
    BIO* c = BIO_new_file(cert.c_str(), "w");
    ASSERT_TRUE(k != nullptr && c != nullptr);
    EXPECT_EQ(PEM_write_bio_PrivateKey(k, pki.clientEc.key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(PEM_write_bio_X509(c, pki.clientEc.cert.get()), 1);
    BIO_free(k);
    BIO_free(c);
  }
  const std::string cmd =
      "openssl pkcs12 -export -legacy -passout pass: -inkey " + key + " -in " + cert + " -out " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(d);
  ASSERT_FALSE(der.empty());
  auto legacy = auth::DecodeP12(der);
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(cn(legacy->Cert.get()), "client-ec");
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
}

TEST_F(ClientCertTest, Failures) {
  const TestPki& pki = TestPki::Get();
  files.Serve("/locked.p12", "200 OK", TestPki::P12(pki.clientRsa, nullptr, "not-empty"));
  struct Row {
    const char* name;
    std::string url;
    std::string wantPrefix;
  } rows[] = {
      {"empty URL fails at once", "", "Get \"\": "},
      {"404 page is not a certificate file", files.Url("/nothing-here.p12"), "pkcs12: "},
      {"password-protected file", files.Url("/locked.p12"), "pkcs12: "},
      {"not http", "file:///etc/hostname", "Get \"file:///etc/hostname\": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cc = auth::ParseP12(row.url);
    ASSERT_FALSE(cc);
    EXPECT_TRUE(cc.error().text().starts_with(row.wantPrefix)) << cc.error().text();
  }
  // The 404 row and the locked file reach the server; the empty URL and the file: URL must fail
  // without a request.
  EXPECT_EQ(files.Hits(), 2);
}

TEST_F(ClientCertTest, HttpsDownloadTrustsTheConfiguredCa) {
  const TestPki& pki = TestPki::Get();
  std::string p12 = TestPki::P12(pki.clientEc, nullptr);
  {
    ScriptedGateway gw;
    gw.Answer(HttpAnswer("200 OK", p12, {"Content-Type: application/x-pkcs12"}));
    auto cc = auth::ParseP12("https://localhost:" + std::to_string(gw.port()) + "/c.p12");
    ASSERT_TRUE(cc) << cc.error().text();
    EXPECT_EQ(cn(cc->Cert.get()), "client-ec");
  }
  {
    ScriptedGateway gw({.cert = &pki.untrusted});
    gw.Answer(HttpAnswer("200 OK", p12));
    auto cc = auth::ParseP12("https://127.0.0.1:" + std::to_string(gw.port()) + "/c.p12");
    ASSERT_FALSE(cc);
    // The answer is queued, yet no request may arrive: the untrusted certificate has to end the
    // connection during the handshake.
    EXPECT_TRUE(gw.Requests().empty());
  }
}

// The iteration counts come from the file. Each refused file would keep the
// decoder busy for an hour or more; the budget refuses it before the first
// derivation, and files of the strictest usual tools still open.
TEST(ClientCertDecode, IterationCountsWithinBudget) {
  const TestPki& pki = TestPki::Get();
  // Making the RC2 and 3DES files below needs the legacy provider here.
  ASSERT_FALSE(TestPki::P12(pki.clientEc, nullptr, "", true).empty());
  // Making the legacy files takes the provider the decoder loads on its own.
  ASSERT_NE(OSSL_PROVIDER_try_load(nullptr, "legacy", 1), nullptr);
  constexpr long kHuge = 2147483647;  // 2^31 - 1
  constexpr int k3Des = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  constexpr int kRc2 = NID_pbe_WithSHA1And40BitRC2_CBC;
  struct Row {
    const char* name;
    P12Make make;
    bool opens;
  } rows[] = {
      {"usual counts", {}, true},
      {"key at 600,000 (PBKDF2 guidance), the rest at 10,000", {.iter = 10'000, .keyIter = 600'000}, true},
      {"legacy ciphers, no password", {.password = nullptr, .keyNid = k3Des, .certNid = kRc2}, true},
      {"MAC count 2^31", {.macCount = kHuge}, false},
      {"shrouded key count 2^31 (PBKDF2)", {.keyCount = kHuge}, false},
      {"shrouded key count 2^31 (PKCS#12 3DES)", {.keyNid = k3Des, .keyCount = kHuge}, false},
      {"certificate safe count 2^31", {.certCount = kHuge}, false},
      {"legacy certificate safe count 2^31", {.certNid = kRc2, .certCount = kHuge}, false},
      {"key inside the encrypted safe, count 2^31", {.keyInCertSafe = true, .keyCount = kHuge}, false},
      {"key inside a legacy safe, no password, count 2^31",
       {.password = nullptr, .keyNid = k3Des, .certNid = kRc2, .keyInCertSafe = true, .keyCount = kHuge},
       false},
      {"each count under the bound, together over it", {.macCount = 4'000'000, .keyCount = 4'000'000}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string der = makeP12(pki.clientEc, row.make);
    ASSERT_FALSE(der.empty());
    auto cc = auth::DecodeP12(der);
    if (row.opens) {
      ASSERT_TRUE(cc) << cc.error().text();
      EXPECT_EQ(cn(cc->Cert.get()), "client-ec");
    } else {
      ASSERT_FALSE(cc);
      EXPECT_EQ(cc.error().text(), "pkcs12: key derivation iteration counts too large");
    }
  }
  // A lower bound is the caller's: the usual file then is refused as well.
  auto cc = auth::DecodeP12(makeP12(pki.clientEc, {}), 1000);
  ASSERT_FALSE(cc);
  EXPECT_EQ(cc.error().text(), "pkcs12: key derivation iteration counts too large");
  EXPECT_TRUE(auth::DecodeP12(makeP12(pki.clientEc, {.iter = 1}), 1000));
}

// The certificate's address comes from the page: nothing on this machine
// (the bridge and the file server listen on loopback) or its link is
// fetched, judged by the resolved addresses, and the error names the address.
TEST_F(ClientCertTest, LocalAddressesAreRefused) {
  auth::AllowLoopbackCertificateFetch(false);
  files.Serve("/c.p12", "200 OK", TestPki::P12(TestPki::Get().clientRsa, &TestPki::Get().ca));
  struct Case {
    std::string url;
    std::string why;
  } cases[] = {
      {files.Url("/c.p12"), "address 127.0.0.1 is refused: it is a loopback address"},
      {"http://127.9.9.9:30501/bridge.json", "address 127.9.9.9 is refused: it is a loopback address"},
      {"http://localhost:30500/c.p12", "is refused: it is a loopback address"},
      {"http://0.0.0.0/c.p12", "address 0.0.0.0 is refused: it is the unspecified address"},
      {"http://169.254.169.254/latest", "address 169.254.169.254 is refused: it is a link-local address"},
      {"http://224.0.0.1/c.p12", "address 224.0.0.1 is refused: it is a multicast address"},
      {"http://[::1]:30500/c.p12", "address ::1 is refused: it is a loopback address"},
      {"http://[::ffff:127.0.0.1]/c.p12", "address ::ffff:127.0.0.1 is refused: it is a loopback address"},
      {"http://[fe80::1]/c.p12", "address fe80::1 is refused: it is a link-local address"},
      {"http://[ff02::1]/c.p12", "address ff02::1 is refused: it is a multicast address"},
      {"https://[::]/c.p12", "address :: is refused: it is the unspecified address"},
  };
  for (const auto& c : cases) {
    auto cc = auth::ParseP12(c.url);
    ASSERT_FALSE(cc) << c.url;
    EXPECT_NE(cc.error().text().find(c.why), std::string::npos) << c.url << ": " << cc.error().text();
  }
  EXPECT_EQ(files.Hits(), 0);
  auth::AllowLoopbackCertificateFetch(true);
  EXPECT_TRUE(auth::ParseP12(files.Url("/c.p12")));
}

}  // namespace
}  // namespace velmo::testing
