/*
 * Loads trust anchors into an OpenSSL store. The system roots come from a certificate folder
 * searched on demand where one is found, and otherwise from OpenSSL's default paths; an extra CA
 * file can be added to the same store. Leftover OpenSSL errors are cleared on the way out, because
 * stale entries in the thread's queue could be taken for the failure of a later TLS call.
 */
#include "utils/trust_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/core.h>

namespace velmo::utils {

namespace {

// The folder c_rehash / update-ca-certificates fills with <hash>.0 names;
// OpenSSL looks issuers up there by name, so only its presence is checked.
bool hashedFolder(const char* dir) {
  struct stat st {};
  return dir != nullptr && *dir != '\0' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty variable counts as unset.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::string SystemRootsFolder() {
  // A certificate file named in the environment rules the folder out, so that the default paths
  // are used and pick the file up.
  if (env(X509_get_default_cert_file_env()) != nullptr) return {};
  const char* dir = env(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  return hashedFolder(dir) ? dir : std::string();
}

base::Status AddSystemRoots(X509_STORE* store) {
  if (const std::string dir = SystemRootsFolder(); !dir.empty()) {
    X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    // If the lookup cannot be added, control falls through to the default paths instead of
    // failing.
    if (l != nullptr && X509_LOOKUP_add_dir(l, dir.c_str(), X509_FILETYPE_PEM) == 1) {
      ERR_clear_error();
      return {};
    }
  }
  int ok = X509_STORE_set_default_paths(store);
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
