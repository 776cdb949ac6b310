#include "support/net/trust_roots.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::support {

namespace {

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> given(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// OpenSSL's directory lookup finds certificates only under their subject-hash names.
bool is_hashed_name(std::string_view name) {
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
  // Regular files, gathered only for a directory without hashed names: where OpenSSL can
  // look certificates up by hash, nothing else is opened.
  std::vector<std::string> other_files;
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
      if (access(full.c_str(), R_OK) == 0) {
        out.hashed = true;
        out.other_files.clear();
        break;
      }
      continue;
    }
    out.other_files.push_back(std::move(full));
  }
  closedir(d);
  std::erase_if(out.other_files, [](const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  });
  return out;
}

int object_count(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// Whether the file holds a PEM block that OpenSSL's file lookup adds to a store (a
// certificate or a revocation list). Only the bytes up to the first such block are read:
// decoding a bundle is what costs, and that waits for the first TLS connection.
bool has_pem_block(const std::string& path) {
  static constexpr std::string_view kMarkers[] = {
      "-----BEGIN CERTIFICATE-----", "-----BEGIN TRUSTED CERTIFICATE-----",
      "-----BEGIN X509 CERTIFICATE-----", "-----BEGIN X509 CRL-----"};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::string window;
  char buf[16384];
  bool found = false;
  while (!found) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    window.append(buf, n);
    for (auto marker : kMarkers) found = found || window.find(marker) != std::string::npos;
    // Keep a tail long enough for a marker cut by the read.
    if (window.size() > 64) window.erase(0, window.size() - 64);
  }
  std::fclose(f);
  return found;
}

// Loads the PEM certificates of a file into the store; true when at least one was added.
bool load_file(X509_STORE* store, const std::string& path) {
  int before = object_count(store);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (lookup == nullptr) return false;
  X509_LOOKUP_load_file(lookup, path.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();  // a file that is not PEM is skipped, not an error
  return object_count(store) > before;
}

void add_hashed_dir(X509_STORE* store, const std::string& dir) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
}

// Where the roots are, found without decoding a certificate.
struct Sources {
  std::vector<std::string> files;
  std::vector<std::string> hashed_dirs;
};

std::expected<Sources, std::string> find_sources(const std::optional<std::string>& cert_file,
                                                 const std::optional<std::string>& cert_dir) {
  Sources out;
  if (cert_file || cert_dir) {
    // The variables name the trust roots; the system's are not mixed in.
    if (cert_file && has_pem_block(*cert_file)) out.files.push_back(*cert_file);
    if (cert_dir) {
      std::string_view rest = *cert_dir;
      while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty()) continue;
        DirContents contents = scan_dir(dir);
        if (contents.hashed) out.hashed_dirs.push_back(dir);
        for (auto& file : contents.other_files)
          if (has_pem_block(file)) out.files.push_back(std::move(file));
      }
    }
  } else {
    for (const char* dir :
         {"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"}) {
      if (scan_dir(dir).hashed) {
        out.hashed_dirs.push_back(dir);
        break;
      }
    }
    if (out.hashed_dirs.empty()) {
      for (const char* file :
           {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
            "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
        if (has_pem_block(file)) {
          out.files.push_back(file);
          break;
        }
      }
    }
  }
  if (out.files.empty() && out.hashed_dirs.empty())
    return std::unexpected(std::string(kNoCaCertificatesMessage));
  return out;
}

std::expected<std::shared_ptr<X509_STORE>, std::string> build_store(const Sources& sources) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(std::string(kNoCaCertificatesMessage));
  bool found = false;
  for (const auto& file : sources.files)
    if (load_file(store.get(), file)) found = true;
  for (const auto& dir : sources.hashed_dirs) {
    add_hashed_dir(store.get(), dir);
    found = true;
  }
  if (!found) return std::unexpected(std::string(kNoCaCertificatesMessage));
  return store;
}

using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;

std::mutex& roots_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<std::shared_ptr<X509_STORE>, std::string> shared_trust_store() {
  return trust_store_for(env_path("SSL_CERT_FILE"), env_path("SSL_CERT_DIR"));
}

struct TrustRoots {
  std::expected<Sources, std::string> sources;
  // Built at the first TLS connection that needs it.
  mutable std::optional<std::expected<std::shared_ptr<X509_STORE>, std::string>> store;
};

std::expected<const TrustRoots*, std::string> find_trust_roots(
    std::optional<std::string> cert_file, std::optional<std::string> cert_dir) {
  // Map nodes stay where they are, so the pointers handed out hold for the whole process.
  static std::map<Key, TrustRoots> roots;
  Key key{given(std::move(cert_file)), given(std::move(cert_dir))};
  std::lock_guard lock(roots_mutex());
  auto it = roots.find(key);
  if (it == roots.end()) {
    auto sources = find_sources(key.first, key.second);
    it = roots.emplace(key, TrustRoots{std::move(sources), std::nullopt}).first;
  }
  if (!it->second.sources) return std::unexpected(it->second.sources.error());
  return &it->second;
}

std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store(const TrustRoots& roots) {
  std::lock_guard lock(roots_mutex());
  if (!roots.sources) return std::unexpected(roots.sources.error());
  if (!roots.store) roots.store = build_store(*roots.sources);
  return *roots.store;
}

std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store_for(
    std::optional<std::string> cert_file, std::optional<std::string> cert_dir) {
  auto roots = find_trust_roots(std::move(cert_file), std::move(cert_dir));
  if (!roots) return std::unexpected(roots.error());
  return trust_store(**roots);
}

}  // namespace qm::support
