#pragma once

// The per-run context handed to every command, and the resolved settings it is made from.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/error.hpp"
#include "support/env.hpp"
#include "support/net/http.hpp"

namespace qm::cli {

// What the platform said an API key belongs to. Held as std::optional in the context:
// nullopt means not fetched yet; a fetched scope may hold three absent values.
struct ApiKeyScope {
  std::optional<std::string> id;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;

  bool operator==(const ApiKeyScope&) const = default;
};

// The result of resolve_config (settings.hpp).
struct ResolvedConfig {
  std::string api_url;  // normalised
  std::string cloud_url;
  std::string namespace_;  // "namespace" is a keyword
  std::optional<std::string> api_key;
  std::optional<std::string> personal_access_token;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  bool debug = false;

  bool operator==(const ResolvedConfig&) const = default;
};

struct CliContext {
  std::string api_url;
  std::string cloud_url;
  std::string namespace_;
  std::string trace_id;  // 32 lower-case hex digits
  std::optional<std::string> api_key;
  std::optional<std::string> personal_access_token;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<ApiKeyScope> api_key_scope;  // nullopt: not fetched
  bool debug = false;
  // The environment variables a handler reads, all through this lookup: the process's,
  // set once at the entry; a unit test hands in a table of its own. By default none is set.
  support::EnvLookup env = support::empty_env;

  // How the handlers get their HTTP client (cli/http_client.hpp: api_client). Empty means
  // build_api_client; a unit test puts a stub here.
  std::function<std::expected<support::HttpClient, CliError>(const CliContext&)>
      http_client_factory;
  // The client made for this run, once a handler asked for one.
  mutable std::shared_ptr<const support::HttpClient> http_client;
  // What carries every client this context builds (the command line's, the cloud client's and
  // the Git service's); unset: curl. A unit test serves scripted replies through it.
  std::shared_ptr<const support::HttpTransport> http_transport;
};

// Moves the resolved values and the environment into a new context with a freshly drawn trace
// id; the API-key scope is left unfetched. Never fails.
CliContext finish_context(ResolvedConfig config, support::EnvLookup env);

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_trace_id();

}  // namespace qm::cli
