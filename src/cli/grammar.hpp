#pragma once

// The top-level grammar of `qm`: the root command with its global options, the sixteen
// commands below it, and the reading of the parsed words into a `Cli` record.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cli/commands_records.hpp"
#include "support/args.hpp"

namespace qm::cli {

using support::args::Command;
using support::args::Matches;

// The root command: name, version, global options, the command tree, name inference.
Command root_command();
// Appends the sixteen top-level commands to `root`.
Command top_level_commands(Command root);

// Parses the words after the program path; a stop carries help, version or a usage error.
std::expected<Cli, support::args::ParseStop> parse_cli_words(
    std::span<const std::string> words, const support::args::EnvLookup& env = {});
// As parse_cli_words on the process arguments; prints and exits on a stop.
Cli parse_cli(int argc, char** argv);

// Reads matched values into the record; the failure is one of the parser's reading texts.
std::expected<Cli, std::string> read_cli(Matches& matches);

// Builders and readers of subtrees that other parts of the program provide. Until they land,
// placeholders.cpp gives versions that accept any words.
Command cron_command(Command cron);
std::expected<CronCommand, std::string> cron_args_from_matches(Matches& matches);
Command build_git_command(Command git);
std::expected<GitCommand, std::string> git_command_from_matches(Matches& matches);
Command applications_args_command(Command ls);
std::expected<ApplicationsArgs, std::string> applications_subcommand_from_matches(Matches& matches);

}  // namespace qm::cli
