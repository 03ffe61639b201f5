// Certificates made in the test process: a CA the client trusts (its PEM in a
// temporary file for VELMO_CA_FILE), gateway certificates for 127.0.0.1 /
// localhost, one for another name, one from an untrusted CA, and client keys
// with their certificates, packed as PKCS#12 on demand.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace velmo::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Identity {
  Key key;
  Cert cert;
};

class TestPki {
 public:
  // Made once per test program.
  static const TestPki& Get();

  Identity ca;
  Identity gateway;    // IP:127.0.0.1, DNS:localhost
  Identity otherName;  // DNS:gw.example.test only
  Identity untrusted;  // self-signed, IP:127.0.0.1
  Identity clientRsa;  // CN=client-rsa
  Identity clientEc;   // CN=client-ec
  std::string caFile;  // PEM of ca

  // PKCS#12 of key and cert, optionally with the CA certificate inside.
  // legacy picks the old RC2/3DES encryption many issuers still produce.
  static std::string P12(const Identity& id, const Identity* withCa, const char* password = "", bool legacy = false);

 private:
  TestPki();
};

}  // namespace velmo::testing
