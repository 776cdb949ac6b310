/*
 * Turns user text into one encoded URL path segment, or a usage error that names the value by
 * `what`.
 */
#include "cli/commands/sbx/path_segment.hpp"

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/percent.hpp"

namespace qm::cli::sbx {

std::expected<std::string, CliError> path_segment(std::string_view text, std::string_view what) {
  // Percent-encoding leaves dots alone, and `.` or `..` would point to another path, so these are
  // refused outright.
  if (text.empty() || text == "." || text == "..")
    return std::unexpected(
        CliError::usage(fmt::format("invalid {}: {}", what, support::debug_quote(text))));
  return support::encode_path_segment(text);
}

}  // namespace qm::cli::sbx
