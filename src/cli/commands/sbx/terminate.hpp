#pragma once

// `qm sbx terminate`: deletes sandboxes one after the other, stopping at the first failure.

#include <expected>
#include <string>
#include <vector>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

std::expected<void, CliError> run_sbx_terminate(const CliContext& context,
                                                const std::vector<std::string>& sandbox_ids);

}  // namespace qm::cli
