#include "support/net/trust_roots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // The regular files among the entries: those under hashed names when there are any (all a
  // hashed lookup would ever open), else all of them.
  std::vector<std::string> files;
};

DirContents scan_dir(const std::string& dir) {
  DirContents out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> hashed, other;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + std::string(name);
    if (is_hashed_name(name)) {
      if (access(full.c_str(), R_OK) == 0) hashed.push_back(std::move(full));
      continue;
    }
    other.push_back(std::move(full));
  }
  closedir(d);
  out.hashed = !hashed.empty();
  out.files = out.hashed ? std::move(hashed) : std::move(other);
  // Nothing but regular files is opened: a FIFO would wait for a writer, a device never ends.
  std::erase_if(out.files, [](const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  });
  return out;
}

// The largest bundle read. The system's holds about 150 certificates in 220 KB; past this a
// file is taken for a mistake rather than read into memory.
constexpr off_t kMaxBundleSize = 32 << 20;

// A bundle's bytes, or why it cannot be one. The file is opened without blocking (a FIFO
// named by mistake would wait for a writer forever) and read only when it is a regular file
// of bounded size (a device such as /dev/zero never ends).
std::expected<std::string, std::string> read_bundle(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (st.st_size > kMaxBundleSize) return std::unexpected(std::string("larger than 32 MiB"));
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Never more than the size found: a file that grows meanwhile is read as it was.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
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
      if (scan_dir(dir).hashed) {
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
    std::string_view rest = *cert_dir;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (dir.empty()) continue;
      // Read here rather than looked up by OpenSSL as needed, which would open whatever sits
      // under a hashed name in the middle of a handshake, a FIFO included.
      for (const auto& file : scan_dir(dir).files) {
        auto data = read_bundle(file);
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
