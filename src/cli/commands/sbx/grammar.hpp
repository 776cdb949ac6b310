#pragma once

// The `qm sbx` command tree and the reading of its matches into `SbxCommand`.
//
// Readers return the parser's reading-failure texts ("a subcommand is required but one was
// not provided", "the subcommand '{}' wasn't recognized", "the following required argument was
// not provided: {}"); the caller formats them as usage errors (exit status 2). With the tree
// built here they only guard the agreement between grammar and records.

#include <expected>
#include <string>

#include "cli/commands/sbx/args.hpp"
#include "support/args.hpp"

namespace qm::cli::sbx {

using support::args::Command;
using support::args::Matches;

// Appends the 22 subcommands to `sbx`, which the caller created with its name and settings.
Command sbx_command(Command sbx);
// The whole `sbx` command: name, subcommand required, help when bare, about text, subtree.
Command build_sbx_command();
// Reads the matches of `sbx` (the subcommand is taken out of them).
std::expected<SbxCommand, std::string> sbx_args_from_matches(Matches& matches);

// Builders of the nested levels.
Command logs_cli_args_command(Command logs);
Command sbx_image_command(Command image);
Command sbx_fs_command(Command fs);

// Readers of the nested levels, each given the matches of its own command.
std::expected<SnapshotArgs, std::string> snapshot_args_from_matches(Matches& matches);
std::expected<PortCommand, std::string> port_args_from_matches(Matches& matches);
std::expected<SshArgs, std::string> ssh_args_from_matches(Matches& matches);
std::expected<PtyCommand, std::string> pty_args_from_matches(Matches& matches);
std::expected<SbxImageCommand, std::string> sbx_image_args_from_matches(Matches& matches);
std::expected<SbxFsCommand, std::string> sbx_fs_args_from_matches(Matches& matches);

}  // namespace qm::cli::sbx
