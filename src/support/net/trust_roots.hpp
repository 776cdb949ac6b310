#pragma once

// The trust roots of TLS clients, found by one rule: the files named by SSL_CERT_FILE and
// SSL_CERT_DIR when either is set (then only those), else the system's locations (its
// hashed certificate directory, looked up lazily, or else its bundle file).

#include <expected>
#include <memory>
#include <optional>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace qm::support {

inline constexpr const char* kNoCaCertificatesMessage =
    "No CA certificates were loaded from the system";

// Where the roots are (the rule applied to given values of SSL_CERT_FILE and SSL_CERT_DIR;
// unset or empty: not given), found without decoding any certificate, so that a client that
// never speaks TLS pays nothing for them. The error is "No CA certificates were loaded from
// the system" when the rule finds no file with a PEM certificate and no hashed directory.
// Each pair of values is resolved once per process; the pointer holds for the process.
struct TrustRoots;
[[nodiscard]] std::expected<const TrustRoots*, std::string> find_trust_roots(
    std::optional<std::string> cert_file, std::optional<std::string> cert_dir);

// The roots' store, built on first use and shared for the rest of the process; the error is
// "No CA certificates were loaded from the system" when no certificate could be decoded.
// Callers take their own reference (SSL_CTX_set1_cert_store) from the pointer.
[[nodiscard]] std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store(
    const TrustRoots& roots);

// Both steps at once, for SSL_CERT_FILE and SSL_CERT_DIR of the process's environment.
[[nodiscard]] std::expected<std::shared_ptr<X509_STORE>, std::string> shared_trust_store();

// Both steps at once, for given values.
[[nodiscard]] std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store_for(
    std::optional<std::string> cert_file, std::optional<std::string> cert_dir);

}  // namespace qm::support
