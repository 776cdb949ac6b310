/*
 * Works out where sandbox requests go and how they are addressed. Control requests take their base
 * from the API URL, while traffic to a sandbox goes to a proxy base chosen from the environment,
 * the service's reply or the API URL. `resolve_sandbox` turns an ID or name into a
 * `ResolvedSandbox`, and `apply_sandbox_routing` then puts its routing headers on a
 * `PendingRequest`. A bad header value is kept in that request and surfaces when `send_request` is
 * called.
 */
#include "cli/commands/sbx/sandbox.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "cli/commands/sbx/common.hpp"
#include "sdk/error.hpp"
#include "support/json.hpp"
#include "support/percent.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace qm::cli {

namespace {

// A missing key, a value of another type and an empty string all count as absent, so callers need
// only one fallback.
std::optional<std::string> non_empty_string(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

bool starts_with_api(const std::optional<std::string>& host) {
  return host && host->starts_with("api.");
}

// "scheme://sandbox.{rest}" for an API URL on an "api." host.
std::optional<std::string> sandbox_host_base(std::string_view api_url) {
  const auto url = parse_url(api_url);
  if (!url || !starts_with_api(url->host)) return std::nullopt;
  // `substr(4)` drops the "api." just checked, so host "api.foo" becomes "sandbox.foo". Only the
  // scheme and the host carry over.
  return fmt::format("{}://sandbox.{}", url->scheme, url->host->substr(4));
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto url = support::parse_url(text);
  if (!url) return std::nullopt;
  return ParsedUrl{std::move(url->scheme), std::move(url->host), url->port};
}

// Matches just these two host spellings; a URL that does not parse or has no host is not local.
bool api_url_is_local(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  return *parsed->host == "localhost" || *parsed->host == "127.0.0.1";
}

std::string sandbox_api_base(std::string_view api_url) {
  if (api_url_is_local(api_url)) return std::string(api_url);
  if (auto base = sandbox_host_base(api_url)) return std::move(*base);
  return std::string(kHostedSandboxBase);
}

// A local API serves sandbox paths under its own URL with the namespace spelled out; elsewhere the
// path follows the sandbox base directly.
std::string sandbox_control_url(const CliContext& context, std::string_view path) {
  if (api_url_is_local(context.api_url)) {
    return fmt::format("{}/v1/namespaces/{}/{}", context.api_url, context.namespace_, path);
  }
  return fmt::format("{}/{}", sandbox_api_base(context.api_url), path);
}

// Unset, invalid UTF-8 and blank values all read as no override, so the caller's next choice
// applies.
std::optional<std::string> sandbox_proxy_url_from_env() {
  const char* value = std::getenv("QUILLMARSH_SANDBOX_PROXY_URL");
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  if (!support::is_valid_utf8(raw)) return std::nullopt;
  const auto trimmed = trim_unicode_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Order of choice: the environment, the local proxy for a local API, the host derived from the API
// URL, then the hosted default.
std::string sandbox_proxy_base_url(std::string_view api_url) {
  if (auto env = sandbox_proxy_url_from_env()) return std::move(*env);
  if (api_url_is_local(api_url)) return std::string(kLocalProxyBase);
  if (auto base = sandbox_host_base(api_url)) return std::move(*base);
  return std::string(kHostedSandboxBase);
}

SandboxTarget sandbox_target(std::string_view proxy_base, std::string_view sandbox_id) {
  const auto url = parse_url(proxy_base);
  if (!url) return SandboxTarget{std::string(proxy_base), std::nullopt};
  const std::string host = url->host.value_or("");
  if (host == "localhost" || host == "127.0.0.1") {
    // On a local proxy the URL cannot tell sandboxes apart, so the Host header does: ID "abc"
    // gives "abc.local".
    return SandboxTarget{std::string(proxy_base), fmt::format("{}.local", sandbox_id)};
  }
  std::string port = url->port ? fmt::format(":{}", *url->port) : std::string();
  // Rebuilt from scheme, host and port, so a path in the proxy base is dropped. With no host
  // header, routing falls to the sandbox ID header.
  return SandboxTarget{fmt::format("{}://{}{}", url->scheme, host, port), std::nullopt};
}

void PendingRequest::header(std::string name, std::string value) {
  // The first error is kept and later headers are ignored, which lets callers add headers without
  // checking each one.
  if (build_error) return;
  if (!support::is_valid_header_value(value)) {
    build_error =
        support::HttpError{support::HttpError::Kind::Builder, "builder error",
                           std::make_shared<const support::Cause>(support::Cause{
                               "failed to parse header value", "InvalidHeaderValue", nullptr})};
    return;
  }
  request.headers.set(std::move(name), std::move(value));
}

void apply_sandbox_routing(PendingRequest& request, const ResolvedSandbox& sandbox) {
  if (sandbox.host_header) {
    request.header("Host", *sandbox.host_header);
  } else {
    request.header("X-Quillmarsh-Sandbox-Id", sandbox.sandbox_id);
  }
  if (sandbox.route_hint) request.header("X-Quillmarsh-Route-Hint", *sandbox.route_hint);
}

std::expected<support::Response, support::HttpError> send_request(const support::HttpClient& client,
                                                                  PendingRequest request) {
  // A request with a recorded error never reaches the client.
  if (request.build_error) return std::unexpected(std::move(*request.build_error));
  return client.send(std::move(request.request));
}

std::expected<std::string, CliError> sandbox_path(std::string_view identifier,
                                                  std::string_view action) {
  // The identifier is one path segment: encoded, so that no typed or returned text can reach
  // another endpoint, and refused where the URL rules would remove it.
  if (identifier.empty() || identifier == "." || identifier == "..") {
    return std::unexpected(CliError::usage(
        fmt::format("invalid sandbox ID or name: {}", support::debug_quote(identifier))));
  }
  // A name such as "a/b" stays a single segment because its slash is encoded. `action` is appended
  // as given, so it must already be valid path text.
  std::string path = "sandboxes/" + support::encode_path_segment(identifier);
  if (!action.empty()) {
    path += '/';
    path += action;
  }
  return path;
}

std::string status_text(std::uint16_t status) {
  return sdk::http_status_text(status);
}

// A body that cannot be read becomes empty text, so `refused` can still report the status.
std::string body_text_or_empty(support::Response& response) {
  auto text = response.text();
  return text ? std::move(*text) : std::string();
}

std::expected<nlohmann::json, CliError> read_json_body(support::Response& response) {
  auto bytes = response.bytes();
  if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
  support::JsonParseOptions options;
  options.allow_duplicate_keys = true;
  auto value = support::parse_json(*bytes, options);
  if (!value) return std::unexpected(decode_error(value.error()));
  return std::move(*value);
}

// Writes compact JSON; invalid UTF-8 is replaced, where the library's default handler would throw.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CliError refused(std::string_view prefix, support::Response& response) {
  const auto status = status_text(response.status());
  return CliError::other(
      fmt::format("{} (HTTP {}): {}", prefix, status, body_text_or_empty(response)));
}

ResolvedSandbox resolved_from_reply(std::string_view api_url, std::string_view identifier,
                                    const nlohmann::json& reply) {
  std::string sandbox_id(identifier);
  std::optional<std::string> route_hint;
  std::optional<std::string> ingress_endpoint;
  if (reply.is_object()) {
    // A "sandbox_id" member that is not a usable string does not lead on to "id".
    const char* key = reply.contains("sandbox_id") ? "sandbox_id" : "id";
    // Without a usable ID in the reply, the identifier the caller gave stays in place.
    if (auto id = non_empty_string(reply, key)) sandbox_id = std::move(*id);
    route_hint = non_empty_string(reply, "routing_hint");
    ingress_endpoint = non_empty_string(reply, "ingress_endpoint");
  }
  std::string base;
  if (auto env = sandbox_proxy_url_from_env()) {
    base = std::move(*env);
  } else if (ingress_endpoint) {
    // Copied, not moved, because the endpoint is also returned in the result.
    base = *ingress_endpoint;
  } else {
    base = sandbox_proxy_base_url(api_url);
  }
  // Must run before `sandbox_id` is moved into the result below.
  auto target = sandbox_target(base, sandbox_id);
  return ResolvedSandbox{std::move(sandbox_id), std::move(target.url),
                         std::move(target.host_header), std::move(route_hint),
                         std::move(ingress_endpoint)};
}

std::expected<ResolvedSandbox, CliError> resolve_sandbox(const CliContext& context,
                                                         std::string_view identifier) {
  // A local API is not asked: the identifier serves as the ID as it stands, with no route hint or
  // ingress endpoint.
  if (api_url_is_local(context.api_url)) {
    auto target = sandbox_target(sandbox_proxy_base_url(context.api_url), identifier);
    return ResolvedSandbox{std::string(identifier), std::move(target.url),
                           std::move(target.host_header), std::nullopt, std::nullopt};
  }
  auto client = build_api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(identifier);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  auto response = client->send(support::Request("GET", std::move(url)));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(
        refused(fmt::format("failed to resolve sandbox {}", identifier), *response));
  }
  auto reply = read_json_body(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return resolved_from_reply(context.api_url, identifier, *reply);
}

}  // namespace qm::cli
