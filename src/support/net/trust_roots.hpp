#pragma once

// The trust roots of TLS clients, found by one rule: the files named by SSL_CERT_FILE and
// SSL_CERT_DIR when either is set (then only those), else the system's locations (its
// hashed certificate directory, looked up lazily, or else its bundle file). Nothing is opened
// before the first TLS connection, so a client that speaks only plain HTTP never depends on
// them. A file, whether named or found in a named folder, is read only when it is a regular
// file of at most 32 MiB; the folders named by SSL_CERT_DIR are read for at most 32 MiB in all,
// and from at most 10000 entries each.

#include <expected>
#include <memory>
#include <optional>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace qm::support {

inline constexpr const char* kNoCaCertificatesMessage =
    "No CA certificates were loaded from the system";

// The roots for given values of SSL_CERT_FILE and SSL_CERT_DIR (unset or empty: not given),
// recorded without opening anything. Each pair of values is resolved once per process; the
// pointer holds for the process.
struct TrustRoots;
[[nodiscard]] const TrustRoots* find_trust_roots(std::optional<std::string> cert_file,
                                                 std::optional<std::string> cert_dir);

// The roots' store, built on first use and shared for the rest of the process. Callers take
// their own reference (SSL_CTX_set1_cert_store) from the pointer. When no certificate could be
// loaded the error is "No CA certificates were loaded from the system" for the system's
// locations, and otherwise names the variables' file and folders, with why the file gave none
// ("No CA certificates were loaded from SSL_CERT_FILE /dev/zero (not a regular file: a
// device)"); folders past the limits above are an error that names the folder and the limit.
[[nodiscard]] std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store(
    const TrustRoots& roots);

// Both steps at once, for SSL_CERT_FILE and SSL_CERT_DIR of the process's environment.
[[nodiscard]] std::expected<std::shared_ptr<X509_STORE>, std::string> shared_trust_store();

// Both steps at once, for given values.
[[nodiscard]] std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store_for(
    std::optional<std::string> cert_file, std::optional<std::string> cert_dir);

}  // namespace qm::support
