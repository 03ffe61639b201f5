// Trust anchors for the client's TLS and DTLS connections and downloads.
//
// OpenSSL's default paths read the whole system bundle into every context
// that asks for them: about 140 parsed certificates, 1.4 MB of memory per
// context, kept for the life of the tunnel. The hashed certificate folder
// gives the same anchors, read one at a time when a chain needs its issuer.
// Where a bundle file must be read (SSL_CERT_FILE names one), it is parsed
// once and its certificates shared by every store.
#pragma once

#include <string>

#include <openssl/x509_vfy.h>

#include "base/error.h"

namespace velmo::utils {

// Adds the system roots to store: the hashed folder when the system has one
// (SSL_CERT_DIR or OpenSSL's default folder), else the default paths. An
// explicit SSL_CERT_FILE is honoured as OpenSSL would.
base::Status AddSystemRoots(X509_STORE* store);

// The hashed folder AddSystemRoots reads from; empty when it falls back to
// the default paths.
std::string SystemRootsFolder();

// Adds the certificates of caFile (VELMO_CA_FILE) beside the system roots;
// nothing for an empty name.
base::Status AddCaFile(X509_STORE* store, const std::string& caFile);

}  // namespace velmo::utils
