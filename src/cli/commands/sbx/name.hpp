#pragma once

// `qm sbx name`: sets or changes the name of a sandbox.

#include <expected>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

std::expected<void, CliError> run_sbx_name(const CliContext& context, std::string_view sandbox_id,
                                           std::string_view new_name);

// The lines printed on standard error after a rename in a terminal.
std::string renamed_message(std::string_view sandbox_id, std::string_view new_name);

}  // namespace qm::cli
