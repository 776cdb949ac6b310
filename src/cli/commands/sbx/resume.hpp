#pragma once

// `qm sbx resume`.

#include <expected>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

std::expected<void, CliError> run_sbx_resume(const CliContext& context, std::string_view sandbox_id,
                                             bool wait);

}  // namespace qm::cli
