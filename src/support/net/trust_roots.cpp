#include "support/net/trust_roots.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fs/fd_io.hpp"
#include "support/fs/read_file.hpp"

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

// The largest bundle read. The system's holds about 150 certificates in 220 KB; past this a
// file is taken for a mistake rather than read into memory.
constexpr std::size_t kMaxBundleSize = std::size_t{32} << 20;

// The most that the folders named by SSL_CERT_DIR are read for. A system's folder holds a few
// hundred certificates of about 2 KB each; past these a folder is taken for a mistake (a home
// or a log folder) rather than read for minutes, and the error names it.
constexpr std::size_t kCertDirEntries = 10000;         // entries looked at in each folder
constexpr std::size_t kCertDirBytes = kMaxBundleSize;  // bytes read from all of them

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// Whether a folder holds a readable entry under a hashed name, which OpenSSL's own lookup
// would find.
bool has_hashed_names(const std::string& dir) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return false;
  while (dirent* e = readdir(d.get())) {
    if (is_hashed_name(e->d_name) && access((dir + "/" + e->d_name).c_str(), R_OK) == 0)
      return true;
  }
  return false;
}

struct DirContents {
  // The regular files among the entries: those under hashed names when there are any (all a
  // hashed lookup would ever open), else all of them.
  std::vector<std::string> files;
  bool too_many = false;  // more than kCertDirEntries entries; `files` is then empty
};

DirContents scan_dir(const std::string& dir) {
  DirContents out;
  DirHandle d(opendir(dir.c_str()));
  if (!d) return out;
  std::vector<std::string> hashed, other;
  std::size_t seen = 0;
  while (dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kCertDirEntries) {
      out.too_many = true;
      return out;
    }
    std::string full = dir + "/" + std::string(name);
    if (is_hashed_name(name)) {
      if (access(full.c_str(), R_OK) == 0) hashed.push_back(std::move(full));
      continue;
    }
    other.push_back(std::move(full));
  }
  out.files = hashed.empty() ? std::move(other) : std::move(hashed);
  // A device is not even opened (opening some has effects); the reader checks again on the
  // descriptor it reads.
  std::erase_if(out.files, [](const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  });
  return out;
}

// A bundle's bytes, or why it cannot be one.
std::expected<std::string, std::string> read_bundle(const std::string& path) {
  auto data = read_file(path, kMaxBundleSize);
  if (!data) return std::unexpected(data.error().text());
  return std::move(*data);
}

// Adds the PEM certificates and revocation lists of a bundle to the store, as OpenSSL's own
// file lookup would; the number added, or -1 when a block does not decode: like OpenSSL's
// lookup, one broken block spoils the whole file.
int add_bundle(X509_STORE* store, const std::string& data) {
  if (data.empty() || data.size() > static_cast<std::size_t>(kMaxBundleSize)) return 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  if (!bio) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (infos == nullptr) return -1;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();  // a certificate already in the store is not an error
  return added;
}

// The roots' store, built from the rule's sources; the error names what was tried.
std::expected<std::shared_ptr<X509_STORE>, std::string> load_store(
    const std::optional<std::string>& cert_file, const std::optional<std::string>& cert_dir) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(std::string("failed to allocate a certificate store"));
  bool found = false;
  auto add_hashed_dir = [&](const std::string& dir) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1)
      found = true;
    ERR_clear_error();
  };
  if (!cert_file && !cert_dir) {
    for (const char* dir :
         {"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"}) {
      if (has_hashed_names(dir)) {
        add_hashed_dir(dir);
        break;
      }
    }
    if (!found) {
      for (const char* file :
           {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
            "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
        auto data = read_bundle(file);
        if (data && add_bundle(store.get(), *data) > 0) {
          found = true;
          break;
        }
      }
    }
    if (!found) return std::unexpected(std::string(kNoCaCertificatesMessage));
    return store;
  }

  // The variables name the trust roots; the system's are not mixed in.
  std::vector<std::string> tried;
  if (cert_file) {
    auto data = read_bundle(*cert_file);
    if (!data)
      tried.push_back("SSL_CERT_FILE " + *cert_file + " (" + data.error() + ")");
    else if (int added = add_bundle(store.get(), *data); added > 0)
      found = true;
    else
      tried.push_back(
          "SSL_CERT_FILE " + *cert_file +
          (added < 0 ? " (a PEM block in it does not decode)" : " (no PEM certificate in it)"));
  }
  if (cert_dir) {
    std::size_t read_so_far = 0;
    std::string_view rest = *cert_dir;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (dir.empty()) continue;
      // Read here rather than looked up by OpenSSL as needed, which would open whatever sits
      // under a hashed name in the middle of a handshake, a FIFO included.
      const auto contents = scan_dir(dir);
      if (contents.too_many) {
        return std::unexpected(fmt::format(
            "No CA certificates were loaded: SSL_CERT_DIR folder {} has more than {} entries, "
            "the most read",
            dir, kCertDirEntries));
      }
      for (const auto& path : contents.files) {
        auto file = open_regular_file(path);
        if (!file) continue;
        // Passed over like any file too large to be a bundle.
        if (file->st.st_size < 0 || static_cast<std::uintmax_t>(file->st.st_size) > kMaxBundleSize)
          continue;
        read_so_far += static_cast<std::size_t>(file->st.st_size);
        if (read_so_far > kCertDirBytes) {
          return std::unexpected(fmt::format(
              "No CA certificates were loaded: the files of SSL_CERT_DIR folder {} pass {} in "
              "all, the most read",
              dir, size_limit_text(kCertDirBytes)));
        }
        auto data = read_whole(*file, kMaxBundleSize);
        if (data && add_bundle(store.get(), *data) > 0) found = true;
      }
    }
    if (!found) tried.push_back("SSL_CERT_DIR " + *cert_dir);
  }
  if (!found) {
    std::string message = "No CA certificates were loaded from ";
    for (std::size_t i = 0; i < tried.size(); ++i) message += (i ? " or " : "") + tried[i];
    return std::unexpected(std::move(message));
  }
  return store;
}

using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;

std::mutex& roots_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<std::shared_ptr<X509_STORE>, std::string> shared_trust_store() {
  return trust_store(*find_trust_roots(env_path("SSL_CERT_FILE"), env_path("SSL_CERT_DIR")));
}

struct TrustRoots {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
  // Built at the first TLS connection that needs it.
  mutable std::optional<std::expected<std::shared_ptr<X509_STORE>, std::string>> store;
};

const TrustRoots* find_trust_roots(std::optional<std::string> cert_file,
                                   std::optional<std::string> cert_dir) {
  // Map nodes stay where they are, so the pointers handed out hold for the whole process.
  static std::map<Key, TrustRoots> roots;
  Key key{given(std::move(cert_file)), given(std::move(cert_dir))};
  std::lock_guard lock(roots_mutex());
  auto it = roots.find(key);
  if (it == roots.end())
    it = roots.emplace(key, TrustRoots{key.first, key.second, std::nullopt}).first;
  return &it->second;
}

std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store(const TrustRoots& roots) {
  std::lock_guard lock(roots_mutex());
  if (!roots.store) roots.store = load_store(roots.cert_file, roots.cert_dir);
  return *roots.store;
}

std::expected<std::shared_ptr<X509_STORE>, std::string> trust_store_for(
    std::optional<std::string> cert_file, std::optional<std::string> cert_dir) {
  return trust_store(*find_trust_roots(std::move(cert_file), std::move(cert_dir)));
}

}  // namespace qm::support
