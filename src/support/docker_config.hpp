#pragma once

// The Docker client configuration: config.json in DOCKER_CONFIG when that file exists, else
// ~/.docker/config.json. Credentials come from `auths` (a Base64 "user:password" `auth`,
// or `username`/`password`, and `identitytoken`), from a per-registry helper in
// `credHelpers`, or from the default helper `credsStore`. A helper is the program
// "docker-credential-{name}", run with the single argument "get" (or "list") and the
// registry on standard input — never through a shell.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/net/proxy.hpp"

namespace qm::support {

struct DockerCredential {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> identity_token;
};

// What a credential helper run gave back. `exit_code` is -1 when it ended by a signal.
struct HelperOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args` and `input` on its standard input; fails with a text when the
// program cannot be started.
using HelperRunner = std::function<std::expected<HelperOutput, std::string>(
    const std::string& program, const std::vector<std::string>& args, std::string_view input)>;

// The runner used unless a test hands in its own: a child process, no shell, our
// environment.
HelperRunner default_helper_runner();

// The configuration file is read whole: past this it is refused, so that a device or a runaway
// file is an error rather than all of memory.
inline constexpr std::size_t kDockerConfigFileLimit = std::size_t{16} << 20;

struct DockerConfigOptions {
  EnvLookup env;  // DOCKER_CONFIG, HOME; the process environment when empty
  std::optional<std::filesystem::path> home;  // overrides HOME
  HelperRunner runner;                        // default_helper_runner() when empty
};

// The configuration file that would be read, or none when neither exists.
std::optional<std::filesystem::path> docker_config_path(const DockerConfigOptions& options = {});

// The configuration as read from its file. Credential helpers run only when credentials are
// asked for, and again each time: what they hand out may be short-lived. Failures are error
// texts, which never hold a credential.
class DockerConfig {
 public:
  // Reads the file; no file is an empty configuration. Runs no helper.
  [[nodiscard]] static std::expected<DockerConfig, std::string> load(
      const DockerConfigOptions& options = {});

  // Every registry the configuration knows (under `auths` and `credHelpers`, and what the
  // `credsStore` helper lists), keyed as the configuration names it, with the credentials
  // found for it (possibly none).
  [[nodiscard]] std::expected<std::map<std::string, DockerCredential>, std::string>
  all_credentials() const;

  // The registry that serves `host` (named as the host, else as a name holding it with a
  // scheme or a path, "https://host/v1/") and its credentials; none when nothing is found.
  // At most one helper runs.
  [[nodiscard]] std::expected<std::optional<std::pair<std::string, DockerCredential>>, std::string>
  credentials_for_host(std::string_view host) const;

 private:
  std::string registry_for_host(std::string_view host) const;

  HelperRunner runner_;
  std::map<std::string, DockerCredential> auths_;
  std::map<std::string, std::string> helpers_;  // registry -> helper name
  std::string store_;                           // the default helper
};

// DockerConfig::load, then all_credentials().
[[nodiscard]] std::expected<std::map<std::string, DockerCredential>, std::string>
load_docker_credentials(const DockerConfigOptions& options = {});

}  // namespace qm::support
