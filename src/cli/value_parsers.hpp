#pragma once

// Shared value kinds of the command grammar: the program's own checking routines and the
// value enums that the top-level commands use. Each routine gives its value or the message
// that the argument parser shows as the reason of an invalid-value error.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/args.hpp"

namespace qm::cli {

// A TCP port from 1 to 65535: optional "+", then ASCII digits (leading zeros allowed).
[[nodiscard]] std::expected<std::uint16_t, std::string> parse_port(std::string_view text);
// As parse_port, refusing 9501, which sandbox management keeps for itself.
[[nodiscard]] std::expected<std::uint16_t, std::string> parse_exposed_port(std::string_view text);
// A byte count with an optional 1024-based unit (b, k/kb/kib, m/mb/mib, g/gb/gib, t/tb/tib,
// any letter case), blanks allowed around the number and before the unit.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_cache_size(std::string_view text);

// `whoami --output`.
enum class OutputFormat { Text, Json };
const std::vector<std::string>& output_format_values();  // "text", "json"

// Argument-parser value kinds built on the routines above.
support::args::ValueParser port_value();
support::args::ValueParser exposed_port_value();
support::args::ValueParser cache_size_value();
support::args::ValueParser output_format_value();  // stores the position as std::size_t

}  // namespace qm::cli
