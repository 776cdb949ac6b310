#pragma once

// The top-level grammar of `qm`: the root command with its global options, the list of
// commands below it, and the reading of the parsed words into a `Cli` record.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "support/args.hpp"

namespace qm::cli {

// The global options and the one command of the run.
struct Cli {
  bool debug = false;
  std::optional<std::string> api_url;
  std::optional<std::string> cloud_url;
  std::optional<std::string> api_key;
  std::optional<std::string> personal_access_token;
  std::optional<std::string> namespace_;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<ParsedCommand> command;
  bool operator==(const Cli&) const = default;
};

// The root command: name, version, global options, the command tree, name inference.
Command root_command();
// Appends the top-level commands to `root`.
Command top_level_commands(Command root);
// The entries of the top-level commands, in help order.
const std::vector<CommandEntry>& top_level_list();

// Parses the words after the program path; a stop carries help, version or a usage error.
[[nodiscard]] std::expected<Cli, support::args::ParseStop> parse_cli_words(
    std::span<const std::string> words, const support::args::EnvLookup& env = {});
// As parse_cli_words on the process arguments; prints and exits on a stop.
Cli parse_cli(int argc, char** argv);

// Reads matched values into the record; the failure is one of the parser's reading texts.
[[nodiscard]] std::expected<Cli, std::string> read_cli(Matches& matches);

}  // namespace qm::cli
