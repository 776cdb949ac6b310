/*
 * Turns restart policies into their wire text, and port arguments into checked numbers.
 */
#include "cli/commands/sbx/enums.hpp"

#include <fmt/format.h>

namespace qm::cli::sbx {

// The wire text is written with an underscore, `on_failure`.
std::string_view restart_policy_wire_text(RestartPolicyArg policy) {
  switch (policy) {
    case RestartPolicyArg::Never:
      return "never";
    case RestartPolicyArg::OnFailure:
      return "on_failure";
    case RestartPolicyArg::Always:
      return "always";
  }
  // Reached only by a value outside the enumerators.
  return "never";
}

// Accepts one leading `+` and leading zeros, so `+80` and `0080` both give 80. An empty text, a
// lone `+` or a space is invalid.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` never passes 655359 and cannot overflow, however long
    // the text.
    if (value > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(fmt::format("invalid port '{}'", text));
  if (value == 0) return std::unexpected(std::string("port must be between 1 and 65535"));
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint16_t, std::string> parse_exposed_port(std::string_view text) {
  auto port = parse_port(text);
  // Compares the number, so `09501` is refused too.
  if (port && *port == 9501) {
    return std::unexpected(std::string("port 9501 is reserved for sandbox management"));
  }
  return port;
}

}  // namespace qm::cli::sbx
