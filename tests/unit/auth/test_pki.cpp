/*
 * Builds a small certificate authority in memory and issues from it the server and client
 * certificates the TLS tests use. The set is made on first use and shared by the whole process;
 * the CA's certificate is also written to a temporary file for code that loads trust from a path.
 * Each identity owns its key and certificate, and signing only borrows the issuer's, so the CA has
 * to exist before anything it signs. A separate step packs an identity as PKCS#12 bytes in current
 * or legacy encryption.
 */
#include "unit/auth/test_pki.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velmo::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

Key ecKey() { return Key(EVP_EC_gen("P-256")); }
Key rsaKey() { return Key(EVP_RSA_gen(2048)); }

// Parses value in OpenSSL's configuration syntax, with no configuration database behind it.
// X509_add_ext stores a copy, so the parsed extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (or by itself).
Identity make(Key key, const char* cn, const Identity* issuer, const char* san, bool isCa, bool client) {
  // Counts up across calls, so no two certificates of this process share a serial number,
  // including those from the same issuer.
  static long serial = 1;
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago to a day ahead, so a small clock difference doesn't make a fresh
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* issuerKey = issuer ? issuer->key.get() : key.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  if (isCa) {
    addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), issuerCert, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  }
  if (san) addExt(cert.get(), issuerCert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above. The key
  // moves into the result only after this, since issuerKey may point to it.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
  return {std::move(key), std::move(cert)};
}

}  // namespace

TestPki::TestPki() {
  // Made first: the calls below that pass &ca read its subject name and sign with its key.
  ca = make(ecKey(), "Velmo Test CA", nullptr, nullptr, true, false);
  gateway = make(ecKey(), "gateway", &ca, "IP:127.0.0.1,DNS:localhost", false, false);
  otherName = make(ecKey(), "gw.example.test", &ca, "DNS:gw.example.test", false, false);
  // No issuer, so it signs itself. It carries the right address, which leaves the missing trust as
  // the one reason to reject it.
  untrusted = make(ecKey(), "untrusted", nullptr, "IP:127.0.0.1", false, false);
  clientRsa = make(rsaKey(), "client-rsa", &ca, nullptr, false, true);
  clientEc = make(ecKey(), "client-ec", &ca, nullptr, false, true);

  char path[] = "/tmp/velmo-test-ca-XXXXXX";
  int fd = mkstemp(path);
  check(fd >= 0, "mkstemp");
  // The stream takes over fd, so fclose both flushes the PEM and closes the descriptor. The file
  // is complete before caFile names it.
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, ca.cert.get());
  fclose(f);
  caFile = path;
}

const TestPki& TestPki::Get() {
  static const TestPki* pki = new TestPki();  // lives until exit
  return *pki;
}

std::string TestPki::P12(const Identity& id, const Identity* withCa, const char* password, bool legacy) {
  if (legacy) {  // RC2 lives in the legacy provider
    // The last argument keeps the default provider available as a fallback; loading a provider
    // explicitly would otherwise switch it off for the rest of the process. The statics make the
    // load and the exit handler happen once.
    static OSSL_PROVIDER* p = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    static bool once = p != nullptr && std::atexit([] { OSSL_PROVIDER_unload(p); }) == 0;
    (void)once;
  }
  STACK_OF(X509)* cas = sk_X509_new_null();
  // Pushing adds no reference, and sk_X509_free below releases only the stack, so the certificate
  // stays owned by withCa.
  if (withCa) sk_X509_push(cas, withCa->cert.get());
  // A value of 0 leaves the choice of encryption to the library's defaults.
  int nidKey = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
  int nidCert = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : 0;
  PKCS12* p12 = PKCS12_create(password, "client", id.key.get(), id.cert.get(), cas, nidKey, nidCert, 0, 0, 0);
  sk_X509_free(cas);
  check(p12 != nullptr, "PKCS12_create");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PKCS12 allocates the buffer itself, which is why it is copied into
  // out and then released with OPENSSL_free.
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

}  // namespace velmo::testing
