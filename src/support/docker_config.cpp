/*
 * Finds and parses Docker's config.json, then resolves registry credentials from its inline
 * entries, its per-registry helpers and its general credential store. Loading only reads the file
 * and keeps these three sources; helper programs run later, when credentials are asked for,
 * through a runner that the options can replace. A registry's own helper takes precedence over the
 * store, and the store over the inline entry. Errors come back as text, and a helper that has no
 * credential is kept apart from one that failed.
 */
#include "support/docker_config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "support/crypto.hpp"
#include "support/env.hpp"
#include "support/error.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/json/json.hpp"
#include "support/net/http.hpp"
#include "support/process.hpp"

namespace qm::support {

namespace {

// Picks the line of a helper's output that goes into an error message: "\n denied \r\nmore" gives
// "denied". Text of blanks and newlines alone gives an empty string.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

// The host in a registry name that may carry a scheme and a path ("https://host/v1/").
std::string_view hostname_of(std::string_view name) {
  if (auto p = name.find("://"); p != std::string_view::npos) name.remove_prefix(p + 3);
  return name.substr(0, name.find('/'));
}

std::expected<HelperOutput, std::string> spawn_helper(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::string_view input) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.in = Stdio::pipe();
  spec.out = Stdio::pipe();
  spec.err = Stdio::pipe();
  auto done = run(spec, input);
  // Only a failed run is an error here; a helper that ran and exited with another status than 0 is
  // passed on for the caller to judge.
  if (!done) return std::unexpected(done.error().text());
  // A helper ended by a signal has no exit code; it counts as a failed one.
  return HelperOutput{done->status.code.value_or(-1), std::move(done->out), std::move(done->err)};
}

struct Loader {
  // Held by reference, so the runner must outlive the loader; the config's methods pass their own
  // runner_ for the length of one call.
  const HelperRunner& runner;

  // The exit status alone does not tell a missing credential from a broken helper; this phrase, on
  // either stream, does.
  bool not_found(const HelperOutput& o) const {
    return o.out.find("credentials not found") != std::string::npos ||
           o.err.find("credentials not found") != std::string::npos;
  }

  // A credential from helper `name`, none when the helper has none for the registry.
  std::expected<std::optional<DockerCredential>, std::string> helper_get(
      const std::string& name, const std::string& registry) {
    std::string program = "docker-credential-" + name;
    auto o = runner(program, {"get"}, registry);
    if (!o) return std::unexpected(o.error());
    if (o->exit_code != 0) {
      if (not_found(*o)) return std::nullopt;
      // Standard error is consulted only when standard output is empty; if the chosen line is
      // blank, the exit status stands in for it.
      std::string why = first_line(o->out.empty() ? o->err : o->out);
      return std::unexpected(
          fmt::format("{} get failed for {}: {}", program, registry,
                      why.empty() ? fmt::format("exit status {}", o->exit_code) : why));
    }
    auto doc = parse_json(o->out);
    if (!doc || !doc->is_object()) {
      return std::unexpected(
          fmt::format("{} get returned no valid credentials for {}", program, registry));
    }
    DockerCredential c;
    auto user = doc->find("Username");
    auto secret = doc->find("Secret");
    std::optional<std::string> u, s;
    if (user != doc->end() && user->is_string()) u = user->get<std::string>();
    if (secret != doc->end() && secret->is_string()) s = secret->get<std::string>();
    // The user name "<token>" marks the secret as an identity token, so neither a user name nor a
    // password is set.
    if (u == "<token>") {
      c.identity_token = s;
    } else {
      if (u && !u->empty()) c.username = u;
      if (s && !s->empty()) c.password = s;
    }
    // An answer without usable fields is still returned as a credential with nothing set, which
    // callers treat differently from nullopt.
    return c;
  }

  std::expected<std::vector<std::string>, std::string> helper_list(const std::string& name) {
    std::string program = "docker-credential-" + name;
    auto o = runner(program, {"list"}, "");
    if (!o) return std::unexpected(o.error());
    if (o->exit_code != 0) {
      return std::unexpected(
          fmt::format("{} list failed: {}", program, first_line(o->out.empty() ? o->err : o->out)));
    }
    auto doc = parse_json(o->out);
    if (!doc || !doc->is_object()) {
      return std::unexpected(fmt::format("{} list returned no valid registry list", program));
    }
    std::vector<std::string> names;
    // The registries are the object's keys; the values are not used.
    for (auto it = doc->begin(); it != doc->end(); ++it) names.push_back(it.key());
    return names;
  }
};

}  // namespace

HelperRunner default_helper_runner() {
  return spawn_helper;
}

// Tries the directory in DOCKER_CONFIG first, then .docker under the home directory. A
// DOCKER_CONFIG directory without a config.json does not end the search. Because exists gets an
// error code, a check that fails counts as no file instead of throwing.
std::optional<std::filesystem::path> docker_config_path(const DockerConfigOptions& options) {
  EnvLookup env = options.env ? options.env : EnvLookup(process_env);
  std::error_code ec;
  if (auto dir = env("DOCKER_CONFIG"); dir && !dir->empty()) {
    std::filesystem::path p = std::filesystem::path(*dir) / "config.json";
    if (std::filesystem::exists(p, ec)) return p;
  }
  std::optional<std::filesystem::path> home = options.home;
  if (!home) {
    if (auto h = env("HOME"); h && !h->empty()) home = *h;
  }
  if (home) {
    std::filesystem::path p = *home / ".docker" / "config.json";
    if (std::filesystem::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::expected<DockerConfig, std::string> DockerConfig::load(const DockerConfigOptions& options) {
  DockerConfig config;
  config.runner_ = options.runner ? options.runner : default_helper_runner();
  auto path = docker_config_path(options);
  // Having no config file is not an error: the result then carries just the runner.
  if (!path) return config;
  const std::string file = path->string();

  auto text = read_file(*path, kDockerConfigFileLimit);
  if (!text) return std::unexpected(fmt::format("{}: {}", file, text.error().text()));
  auto doc = parse_json(*text, {.allow_duplicate_keys = true});
  if (!doc) return std::unexpected(fmt::format("{}: {}", file, doc.error().text()));
  if (!doc->is_object()) return std::unexpected(fmt::format("{}: not a JSON object", file));

  // A member set to null counts as absent, so a null "auths" is skipped rather than refused for
  // its type.
  auto member = [&](std::string_view key) -> const nlohmann::json* {
    auto it = doc->find(std::string(key));
    return it == doc->end() || it->is_null() ? nullptr : &*it;
  };

  if (const auto* auths = member("auths")) {
    if (!auths->is_object()) {
      return std::unexpected(fmt::format("{}: auths is not a JSON object", file));
    }
    for (auto it = auths->begin(); it != auths->end(); ++it) {
      DockerCredential c;
      const auto& e = it.value();
      // An entry that is not an object still registers its key with an empty credential, so the
      // store can be asked about that registry later.
      if (e.is_object()) {
        auto str = [&](const char* k) -> std::optional<std::string> {
          auto f = e.find(k);
          if (f == e.end() || !f->is_string() || f->get_ref<const std::string&>().empty()) {
            return std::nullopt;
          }
          return f->get<std::string>();
        };
        // A non-empty "auth" wins over separate name and password members. If it does not decode
        // or has no colon, the whole load fails.
        if (auto auth = str("auth")) {
          auto decoded = base64_decode(*auth);
          auto colon = decoded ? decoded->find(':') : std::string::npos;
          if (!decoded || colon == std::string::npos) {
            return std::unexpected(
                fmt::format("{}: invalid auth value for registry {}", file, it.key()));
          }
          // The split is at the first colon, so a password may contain more: "me:a:b" gives "me"
          // and "a:b".
          c.username = decoded->substr(0, colon);
          c.password = decoded->substr(colon + 1);
          if (c.username->empty()) c.username.reset();
          if (c.password->empty()) c.password.reset();
        } else {
          c.username = str("username");
          c.password = str("password");
        }
        c.identity_token = str("identitytoken");
      }
      config.auths_[it.key()] = std::move(c);
    }
  }

  if (const auto* ch = member("credHelpers")) {
    if (!ch->is_object()) {
      return std::unexpected(fmt::format("{}: credHelpers is not a JSON object", file));
    }
    for (auto it = ch->begin(); it != ch->end(); ++it) {
      // Empty or non-string helper names are dropped, which leaves those registries to the store
      // or their inline entry.
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
        config.helpers_[it.key()] = it->get<std::string>();
      }
    }
  }
  if (const auto* cs = member("credsStore"); cs && cs->is_string())
    config.store_ = cs->get<std::string>();
  return config;
}

// Builds the map in layers: inline entries, then the store's answers, then those of the
// per-registry helpers. The first helper that fails makes the whole call fail, with no partial
// map.
std::expected<std::map<std::string, DockerCredential>, std::string> DockerConfig::all_credentials()
    const {
  std::map<std::string, DockerCredential> result = auths_;
  Loader loader{runner_};
  if (!store_.empty()) {
    auto listed = loader.helper_list(store_);
    if (!listed) return std::unexpected(listed.error());
    // Adds an empty entry only for names not yet present, so inline credentials stay until the
    // store supplies others.
    for (const auto& r : *listed) result.try_emplace(r);
    for (auto& [registry, cred] : result) {
      // Registries with a helper of their own are left to the loop below, so the store is not run
      // for them.
      if (helpers_.contains(registry)) continue;
      auto got = loader.helper_get(store_, registry);
      if (!got) return std::unexpected(got.error());
      if (*got) cred = std::move(**got);
    }
  }
  for (const auto& [registry, helper] : helpers_) {
    auto got = loader.helper_get(helper, registry);
    if (!got) return std::unexpected(got.error());
    if (*got) {
      result[registry] = std::move(**got);
    } else {
      // A registry whose helper has nothing still appears in the result, with its inline
      // credential if there is one and an empty one otherwise.
      result.try_emplace(registry);
    }
  }
  return result;
}

std::string DockerConfig::registry_for_host(std::string_view host) const {
  std::string exact(host);
  if (auths_.contains(exact) || helpers_.contains(exact)) return exact;
  const std::string* named = nullptr;
  for (const auto& [name, cred] : auths_) {
    if (hostname_of(name) == host && (named == nullptr || name < *named)) named = &name;
  }
  for (const auto& [name, helper] : helpers_) {
    if (hostname_of(name) == host && (named == nullptr || name < *named)) named = &name;
  }
  return named != nullptr ? *named : exact;
}

std::expected<std::optional<std::pair<std::string, DockerCredential>>, std::string>
DockerConfig::credentials_for_host(std::string_view host) const {
  std::string registry = registry_for_host(host);
  Loader loader{runner_};
  std::optional<DockerCredential> found;
  if (auto helper = helpers_.find(registry); helper != helpers_.end()) {
    // The registry's own helper has the last word here: when it has no credential, neither the
    // store nor the inline entry is tried.
    auto got = loader.helper_get(helper->second, registry);
    if (!got) return std::unexpected(got.error());
    found = std::move(*got);
  } else {
    if (!store_.empty()) {
      auto got = loader.helper_get(store_, registry);
      if (!got) return std::unexpected(got.error());
      found = std::move(*got);
    }
    // The inline entry serves only when there is no store or the store had nothing.
    if (auto auth = auths_.find(registry); !found && auth != auths_.end()) found = auth->second;
  }
  if (!found) return std::nullopt;
  // The name returned is the config's key, which can differ from the host asked for.
  return std::pair{std::move(registry), std::move(*found)};
}

std::expected<std::map<std::string, DockerCredential>, std::string> load_docker_credentials(
    const DockerConfigOptions& options) {
  auto config = DockerConfig::load(options);
  if (!config) return std::unexpected(config.error());
  return config->all_credentials();
}

}  // namespace qm::support
