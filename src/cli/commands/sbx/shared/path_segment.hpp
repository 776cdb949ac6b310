#pragma once

// A typed or received identifier placed into a URL path: always exactly one segment.

#include <expected>
#include <string>
#include <string_view>

#include "cli/error.hpp"

namespace qm::cli::sbx {

// The text percent-encoded as one segment. "", "." and ".." are refused with the `Usage`
// error "invalid {what}: \"{text}\"", since URL rules would drop or climb them.
[[nodiscard]] std::expected<std::string, CliError> path_segment(std::string_view text,
                                                                std::string_view what);

}  // namespace qm::cli::sbx
