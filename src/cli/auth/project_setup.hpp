#pragma once

// Binding a project directory to an organization and a project of the platform, as `qm init`
// does and as the guards and the login offer when a command needs a project.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/io.hpp"
#include "support/term/prompt.hpp"

namespace qm::cli {

// Lets the user choose an organization and a project of the platform (asking on `prompt` only
// where there are several) and saves them into root/.quillmarsh/config.toml. Reads only the
// context's API URL, personal access token and transport. Returns (organization id, project
// id). What it says goes to `io`'s standard error. Where a link would take the save out of
// root, nothing is asked or written: the refusal is said and the result is `Cancelled`.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, CliError> configure_project(
    const CliContext& ctx, const std::filesystem::path& root, const Io& io,
    support::PromptTerminal prompt = {});

}  // namespace qm::cli
