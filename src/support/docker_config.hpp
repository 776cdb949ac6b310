#pragma once

// The Docker client configuration: config.json in DOCKER_CONFIG when that file exists, else
// ~/.docker/config.json. Credentials come from `auths` (a Base64 "user:password" `auth`,
// or `username`/`password`, and `identitytoken`), from a per-registry helper in
// `credHelpers`, or from the default helper `credsStore`. A helper is the program
// "docker-credential-{name}", run with the single argument "get" (or "list") and the
// registry on standard input — never through a shell.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/proxy.hpp"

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

struct DockerConfigOptions {
  EnvLookup env;  // DOCKER_CONFIG, HOME; the process environment when empty
  std::optional<std::filesystem::path> home;  // overrides HOME
  HelperRunner runner;                        // default_helper_runner() when empty
};

// The configuration file that would be read, or none when neither exists.
std::optional<std::filesystem::path> docker_config_path(const DockerConfigOptions& options = {});

// Every registry the configuration knows, keyed as the configuration names it, with the
// credentials found for it (possibly none). No file: an empty map. A malformed file or a
// failing helper: an error text, which never holds a credential.
[[nodiscard]] std::expected<std::map<std::string, DockerCredential>, std::string>
load_docker_credentials(const DockerConfigOptions& options = {});

}  // namespace qm::support
