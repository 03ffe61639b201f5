// The client certificate download and decoding, with files made in the test.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "auth/client_cert.h"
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

class ClientCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMO_CA_FILE", TestPki::Get().caFile.c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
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

}  // namespace
}  // namespace velmo::testing
