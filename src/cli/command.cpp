/*
 * Turns a group's entry list into its grammar and, after parsing, into dispatch to the right
 * reader, so names must match between the two.
 */
#include "cli/command.hpp"

#include <fmt/format.h>

namespace qm::cli {

Command with_subcommands(Command group, std::span<const CommandEntry> entries) {
  for (const auto& entry : entries) {
    if (!entry.name.empty()) {
      group.subcommand(std::string(entry.name), entry.grammar, entry.hidden);
      continue;
    }
    // An unnamed entry has its grammar built right away, since only the grammar knows the name.
    Command c = entry.grammar();
    if (entry.hidden) c.hide();
    group.subcommand(std::move(c));
  }
  return group;
}

ReadResult read_subcommand(Matches& matches, std::span<const CommandEntry> entries) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  for (const auto& entry : entries) {
    // For an unnamed entry the grammar is built again just to compare its name; the first match in
    // list order wins.
    if ((entry.name.empty() ? entry.grammar().name() : entry.name) == name) return entry.read(m);
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

CliError not_built(std::string_view command) {
  return CliError::ExitCode{1, fmt::format("'qm {}' is not available in this build\n", command)};
}

}  // namespace qm::cli
