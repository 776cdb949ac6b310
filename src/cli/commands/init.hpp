#pragma once

// `qm init`: settles the project root and binds it to an organization and a project by
// writing .quillmarsh/config.toml into it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

// `directory` as typed (--directory), else the detected root, confirmed at the terminal
// unless `no_confirm`.
std::expected<void, CliError> run_init(const std::optional<std::string>& directory, bool no_confirm,
                                       CliContext& ctx);

// Lets the user choose an organization and a project of the platform (asking only where
// there are several) and saves them into root/.quillmarsh/config.toml. Reads only the
// context's API URL and personal access token. Returns (organization id, project id).
std::expected<std::pair<std::string, std::string>, CliError> configure_project(
    const CliContext& ctx, const std::filesystem::path& root);

}  // namespace qm::cli
