#pragma once

// Small value routines shared by the sandbox commands: service timestamps, relative ages,
// KEY=VALUE environment lists, "identifier:/path" arguments and the port-exposure members
// of a sandbox request body. None of them sends a request or keeps state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"

namespace qm::cli {

// An instant in UTC: seconds since the Unix epoch and a nanosecond part in 0..999'999'999.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Reads a timestamp the service sent as a number (seconds, milliseconds or microseconds
// since the epoch) or an RFC 3339 string; anything else gives nothing.
std::optional<Timestamp> parse_timestamp(const nlohmann::json* value);
inline std::optional<Timestamp> parse_timestamp(const nlohmann::json& value) {
  return parse_timestamp(&value);
}

// An RFC 3339 date-time with its offset, converted to UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// A number of seconds, milliseconds or microseconds since the epoch, told apart by size.
std::optional<Timestamp> timestamp_from_number(double value);

// The current time of the system clock.
Timestamp timestamp_now();

// "{n} sec ago" .. "{n} days ago" up to five days, else the local date and minute; "-" when
// the value holds no timestamp.
std::string format_relative_time(const nlohmann::json* value);
std::string format_relative_time_at(const nlohmann::json* value, Timestamp now);
std::string format_relative_instant(std::optional<Timestamp> instant, Timestamp now);
void append_relative_instant(std::string& out, std::optional<Timestamp> instant, Timestamp now);

// Turns KEY=VALUE arguments into an object of strings; no arguments give no object.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, CliError> parse_env_pairs(
    const std::vector<std::string>& pairs);

// "identifier:/path" split at the first colon; a colon at the first or second position
// (":x", "C:/x") or none at all leaves a local path.
struct SandboxPath {
  std::optional<std::string_view> identifier;
  std::string_view path;
};
SandboxPath parse_sandbox_path(std::string_view arg);

// Writes "exposed_ports" and "allow_unauthenticated_access" into a request body.
void ports_body_fields(nlohmann::json& body, const std::vector<std::uint16_t>& ports,
                       bool allow_unauthenticated_access);

}  // namespace qm::cli
