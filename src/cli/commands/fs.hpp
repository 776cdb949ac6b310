#pragma once

// `qm fs`: the group of create, ls and rm, the registered file systems of the project, and
// the client they share.

#include <expected>

#include "cli/command.hpp"
#include "sdk/file_systems.hpp"

namespace qm::cli {

// The group: its grammar and the reading of its matches (the project context is needed).
Command fs_command();
[[nodiscard]] ReadResult read_fs(Matches& matches);

// The client for the context's organization and project; the credential is checked first.
[[nodiscard]] std::expected<sdk::file_systems::FileSystemsClient, CliError> file_systems_client(
    const CliContext& context);

}  // namespace qm::cli
