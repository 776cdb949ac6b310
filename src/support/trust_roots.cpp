/*
 * Builds one OpenSSL store of CA certificates and shares it across the process. The SSL_CERT_FILE
 * and SSL_CERT_DIR variables are consulted first; when neither is set, well-known system
 * directories are tried, then well-known bundle files. Directories with hashed names are
 * registered for OpenSSL to search during verification, while other files are read into the store
 * at once. Finding no source at all gives an error instead of an empty store.
 */
#include "support/trust_roots.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::support {

namespace {

// A variable set to an empty string counts as unset, so it does not turn off the system roots.
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// OpenSSL's directory lookup finds certificates only under their subject-hash names.
bool is_hashed_name(std::string_view name) {
  // Eight lowercase hex digits, a dot, an optional "r" and at least one decimal digit:
  // "0a1b2c3d.0" and "0a1b2c3d.r1" pass, "0a1b2c3d.r" does not.
  if (name.size() < 10 || name[8] != '.') return false;
  for (int i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  auto suffix = name.substr(9);
  if (suffix.starts_with('r')) suffix.remove_prefix(1);
  if (suffix.empty()) return false;
  for (char c : suffix)
    if (c < '0' || c > '9') return false;
  return true;
}

struct DirContents {
  bool hashed = false;
  std::vector<std::string> other_files;  // regular files not under a hashed name
};

DirContents scan_dir(const std::string& dir) {
  DirContents out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + std::string(name);
    if (is_hashed_name(name)) {
      // One readable entry is enough; an unreadable one is dropped, not listed among the other
      // files.
      if (access(full.c_str(), R_OK) == 0) out.hashed = true;
      continue;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed too.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.other_files.push_back(full);
  }
  closedir(d);
  return out;
}

int object_count(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// Loads the PEM certificates of a file into the store; true when at least one was added.
bool load_file(X509_STORE* store, const std::string& path) {
  // Success is judged by the growth of the store, so a file whose certificates are all in it
  // already yields false.
  int before = object_count(store);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (lookup == nullptr) return false;
  X509_LOOKUP_load_file(lookup, path.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();  // a file that is not PEM is skipped, not an error
  return object_count(store) > before;
}

// Nothing is read here: OpenSSL opens the matching files when a verification needs them, so the
// object count does not show this source.
void add_hashed_dir(X509_STORE* store, const std::string& dir) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
}

std::expected<std::shared_ptr<X509_STORE>, std::string> build_store() {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(std::string(kNoCaCertificatesMessage));
  bool found = false;
  auto cert_file = env_path("SSL_CERT_FILE");
  auto cert_dir = env_path("SSL_CERT_DIR");
  // Setting either variable rules out the fallback below, even when nothing can be loaded from it.
  if (cert_file || cert_dir) {
    // The variables name the trust roots; the system's are not mixed in.
    if (cert_file && load_file(store.get(), *cert_file)) found = true;
    if (cert_dir) {
      std::string_view rest = *cert_dir;
      while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // Empty pieces are skipped: "/a::/b" scans "/a" and "/b".
        if (dir.empty()) continue;
        DirContents contents = scan_dir(dir);
        if (contents.hashed) {
          add_hashed_dir(store.get(), dir);
          found = true;
        }
        for (const auto& file : contents.other_files)
          if (load_file(store.get(), file)) found = true;
      }
    }
  } else {
    for (const char* dir :
         {"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"}) {
      // Only hashed names count here; a directory holding just a bundle is left to the file list
      // below.
      if (scan_dir(dir).hashed) {
        add_hashed_dir(store.get(), dir);
        found = true;
        break;
      }
    }
    if (!found) {
      for (const char* file :
           {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
            "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
        if (load_file(store.get(), file)) {
          found = true;
          break;
        }
      }
    }
  }
  if (!found) return std::unexpected(std::string(kNoCaCertificatesMessage));
  return store;
}

}  // namespace

std::expected<std::shared_ptr<X509_STORE>, std::string> shared_trust_store() {
  static std::once_flag once;
  static std::expected<std::shared_ptr<X509_STORE>, std::string> result =
      std::unexpected(std::string(kNoCaCertificatesMessage));
  // The first outcome, failure included, is kept: later changes to the environment or the files'
  // locations have no effect, and callers share one store.
  std::call_once(once, [] { result = build_store(); });
  return result;
}

}  // namespace qm::support
