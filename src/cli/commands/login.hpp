#pragma once

// `qm login`: the device-code login with the project set-up offer.

#include <expected>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

std::expected<void, CliError> run_login(CliContext& ctx);

}  // namespace qm::cli
