/*
 * Turns a refusal by the support encoder into a usage error that says which argument was wrong and
 * quotes its text for display.
 */
#include "cli/commands/sbx/shared/path_segment.hpp"

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/text/percent.hpp"

namespace qm::cli::sbx {

std::expected<std::string, CliError> path_segment(std::string_view text, std::string_view what) {
  auto segment = support::path_segment(text);
  if (!segment)
    return std::unexpected(
        CliError::usage(fmt::format("invalid {}: {}", what, support::debug_quote(text))));
  return std::move(*segment);
}

}  // namespace qm::cli::sbx
