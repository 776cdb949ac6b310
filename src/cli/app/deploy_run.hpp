#pragma once

// Runs the platform's deploy program with the user's arguments and our context in its
// environment, rendering its JSON-line events on standard error as they arrive.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/error.hpp"

namespace qm::cli::app {

inline constexpr std::string_view kDeployProgram = "quillmarsh-deploy";

// QUILLMARSH_ONPREM is on for "1", "true", "yes" or "on" in any letter case.
bool onprem_enabled(const std::optional<std::string>& value);

// Starts the program (found on PATH) with `args`, our environment with `env` set on top,
// standard input and error inherited and standard output read line by line. A Ctrl-C while
// reading kills it and gives `Cancelled`; its exit status n != 0 gives `ExitCode` n (1 for a
// signal).
[[nodiscard]] std::expected<void, CliError> run_deploy_program(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::function<void(std::string_view)>& err, std::string_view program = kDeployProgram);

}  // namespace qm::cli::app
