#pragma once

// The trust roots of TLS clients, found by one rule: the files named by SSL_CERT_FILE and
// SSL_CERT_DIR when either is set (then only those), else the system's locations (its
// hashed certificate directory, looked up lazily, or else its bundle file).

#include <expected>
#include <memory>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace qm::support {

inline constexpr const char* kNoCaCertificatesMessage =
    "No CA certificates were loaded from the system";

// The store, built on first use and shared for the rest of the process; the error is
// "No CA certificates were loaded from the system" when no certificate could be found.
// Callers take their own reference (SSL_CTX_set1_cert_store) from the pointer.
std::expected<std::shared_ptr<X509_STORE>, std::string> shared_trust_store();

}  // namespace qm::support
