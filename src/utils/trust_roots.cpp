#include "utils/trust_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/env_settings.h"

namespace velmo::utils {

namespace {

// The folder c_rehash / update-ca-certificates fills with <hash>.0 names;
// OpenSSL looks issuers up there by name, so only its presence is checked.
bool hashedFolder(const char* dir) {
  struct stat st {};
  return dir != nullptr && *dir != '\0' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// SSL_CERT_FILE or SSL_CERT_DIR when set and not empty.
const char* env(const std::optional<std::string>& v) { return v && !v->empty() ? v->c_str() : nullptr; }

// The bundle file, parsed once for as long as it stays the same file with
// the same size and time: a login, its download and the DTLS channel each
// make a context, and a reconnect makes them again, so the hundred-odd
// certificates were read and kept three times over per tunnel. The stores
// share the parsed certificates (counted references).
struct Bundle {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  time_t mtime = 0;
  time_t ctime = 0;
  STACK_OF(X509) * certs = nullptr;
};

bool sameFile(const Bundle& b, const std::string& path, const struct stat& st) {
  return b.path == path && b.dev == st.st_dev && b.ino == st.st_ino && b.size == st.st_size && b.mtime == st.st_mtime &&
         b.ctime == st.st_ctime;
}

std::mutex bundleMu;
// Never freed: contexts of tasks still ending at exit may hold its certificates.
Bundle& bundle = *new Bundle;  // guarded by bundleMu

// The bundle's certificates into store; a missing or unreadable file adds
// none, as OpenSSL's default paths do.
void addBundle(X509_STORE* store, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(bundleMu);
  if (!sameFile(bundle, path, st)) {
    X509_STORE* parsed = X509_STORE_new();
    if (parsed == nullptr) return;
    (void)X509_STORE_load_file(parsed, path.c_str());
    ERR_clear_error();
    sk_X509_pop_free(bundle.certs, X509_free);
    bundle =
        Bundle{path, st.st_dev, st.st_ino, st.st_size, st.st_mtime, st.st_ctime, X509_STORE_get1_all_certs(parsed)};
    X509_STORE_free(parsed);
  }
  for (int i = 0; bundle.certs != nullptr && i < sk_X509_num(bundle.certs); ++i)
    (void)X509_STORE_add_cert(store, sk_X509_value(bundle.certs, i));
  ERR_clear_error();
}

}  // namespace

std::string SystemRootsFolder() {
  if (env(base::Env().CertFile) != nullptr) return {};
  const char* dir = env(base::Env().CertDir);
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  return hashedFolder(dir) ? dir : std::string();
}

base::Status AddSystemRoots(X509_STORE* store) {
  if (const std::string dir = SystemRootsFolder(); !dir.empty()) {
    X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (l != nullptr && X509_LOOKUP_add_dir(l, dir.c_str(), X509_FILETYPE_PEM) == 1) {
      ERR_clear_error();
      return {};
    }
  }
  // OpenSSL's default paths, with the file read through the shared bundle:
  // the file (SSL_CERT_FILE or the default), then the folder looked up by
  // hash (SSL_CERT_DIR or the default).
  const char* file = env(base::Env().CertFile);
  addBundle(store, file != nullptr ? file : X509_get_default_cert_file());
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  int ok = dir != nullptr ? 1 : 0;
  // What X509_FILETYPE_DEFAULT would look up, from the record: SSL_CERT_DIR
  // when set (even empty), else the build's folder.
  const auto& dirs = base::Env().CertDir;
  if (dir != nullptr)
    (void)X509_LOOKUP_add_dir(dir, dirs ? dirs->c_str() : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
  ERR_clear_error();
  if (ok != 1) return base::Fail("cannot load the system roots");
  return {};
}

base::Status AddCaFile(X509_STORE* store, const std::string& caFile) {
  // No extra file configured is a success and leaves the store as it was.
  if (caFile.empty()) return {};
  int ok = X509_STORE_load_file(store, caFile.c_str());
  ERR_clear_error();
  if (ok != 1) return base::Fail(fmt::format("cannot load CA file {}", caFile));
  return {};
}

}  // namespace velmo::utils
