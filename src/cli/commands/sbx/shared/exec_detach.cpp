/*
 * Fills the managed-process members of a start request from the command-line options, then posts
 * the body and prints the PID from the reply. The two steps meet in one JSON body:
 * add_managed_process_fields edits it in place, and start_detached sends it as it stands, so the
 * option checks have to come first. Failures in either step travel back as CliError values.
 */
#include "cli/commands/sbx/shared/exec_detach.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "cli/http_client.hpp"
#include "sdk/sandbox_proxy.hpp"

namespace qm::cli::sbx {

namespace {

struct HttpHealth {
  std::uint16_t port = 0;
  std::optional<std::string> path;
};

// Splits PORT[:PATH] at the first colon: "8080:/ready" gives port 8080 and path "/ready", while
// "8080" and "8080:" both leave the path unset. Later colons stay in the path.
std::expected<HttpHealth, CliError> parse_health_http(std::string_view value) {
  auto colon = value.find(':');
  std::string_view port_text = value.substr(0, colon);
  // std::from_chars takes no leading plus sign, so one is dropped here; "+80" reads as 80 and
  // "++80" still fails.
  std::string_view digits = port_text.starts_with('+') ? port_text.substr(1) : port_text;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end check rejects trailing text such as "80a", and the upper bound keeps the cast to 16
  // bits below from wrapping.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
    return std::unexpected(CliError::usage("--health-http must start with a TCP port"));
  if (port == 0)
    return std::unexpected(CliError::usage("--health-http port must be greater than 0"));
  HttpHealth health{static_cast<std::uint16_t>(port), std::nullopt};
  if (colon != std::string_view::npos) {
    auto path = value.substr(colon + 1);
    if (!path.empty()) {
      if (!path.starts_with('/'))
        return std::unexpected(CliError::usage("--health-http path must start with '/'"));
      health.path = std::string(path);
    }
  }
  return health;
}

}  // namespace

// Name and restart are written before the health options are checked, so after an error the body
// may be partly filled and should not be sent.
std::expected<void, CliError> add_managed_process_fields(const ExecOptions& o,
                                                         nlohmann::json& body) {
  if (o.name) {
    if (auto valid = sdk::validate_managed_process_name(*o.name); !valid)
      return std::unexpected(CliError::usage(sdk::fmt_sdk_error(valid.error())));
    body["name"] = *o.name;
  }
  // One restart option is enough to create the object, and unset ones leave no key: a limit of 3
  // alone gives {"max_restarts":3} with no policy.
  if (o.restart || o.max_restarts || o.initial_backoff_ms || o.max_backoff_ms) {
    nlohmann::json restart = nlohmann::json::object();
    if (o.restart) restart["policy"] = std::string(restart_policy_wire_text(*o.restart));
    if (o.max_restarts) restart["max_restarts"] = *o.max_restarts;
    if (o.initial_backoff_ms) restart["initial_backoff_ms"] = *o.initial_backoff_ms;
    if (o.max_backoff_ms) restart["max_backoff_ms"] = *o.max_backoff_ms;
    body["restart"] = std::move(restart);
  }
  const bool timing = o.health_initial_delay_ms || o.health_interval_ms || o.health_timeout_ms ||
                      o.health_failure_threshold;
  if (o.health_http && o.health_tcp)
    return std::unexpected(CliError::usage("use only one of --health-http or --health-tcp"));
  // With no probe chosen, timing values would have nothing to apply to, so they are an error;
  // without them the body simply gets no "health_check".
  if (!o.health_http && !o.health_tcp) {
    if (timing)
      return std::unexpected(
          CliError::usage("health timing flags require --health-http or --health-tcp"));
    return {};
  }
  nlohmann::json check = nlohmann::json::object();
  if (o.health_http) {
    auto http = parse_health_http(*o.health_http);
    if (!http) return std::unexpected(std::move(http.error()));
    check["type"] = "http";
    check["port"] = http->port;
    if (http->path) check["path"] = *http->path;
  } else {
    check["type"] = "tcp";
    check["port"] = *o.health_tcp;
  }
  if (o.health_initial_delay_ms) check["initial_delay_ms"] = *o.health_initial_delay_ms;
  if (o.health_interval_ms) check["interval_ms"] = *o.health_interval_ms;
  if (o.health_timeout_ms) check["timeout_ms"] = *o.health_timeout_ms;
  if (o.health_failure_threshold) check["failure_threshold"] = *o.health_failure_threshold;
  body["health_check"] = std::move(check);
  return {};
}

std::optional<std::int64_t> started_pid(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("pid");
  if (it == reply.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so this test comes first; otherwise
  // 9223372036854775808 would wrap to a negative PID instead of giving none.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

Outcome start_detached(CliContext& context, const ResolvedSandbox& sandbox,
                       const nlohmann::json& body, const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto request = sdk::sandbox_proxy_request(sandbox, "POST", "/api/v1/processes");
  request.json(body);
  auto response = send_to_sandbox(*client, std::move(request), sandbox, "failed to start process");
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_body(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto pid = started_pid(*reply);
  // The request has already been answered here, so this error means that the PID is unknown, not
  // that nothing was started.
  if (!pid) return std::unexpected(CliError::usage("start process response missing pid"));
  return io.print(fmt::format("{}\n", *pid));
}

}  // namespace qm::cli::sbx
