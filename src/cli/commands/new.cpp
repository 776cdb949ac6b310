/*
 * Declares the grammar of a command with a required application name and a force flag, and reads
 * the matches into NewOptions.
 */
#include "cli/commands/new.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command new_command() {
  Command c("new");
  c.group(ArgGroup{"New", {"name", "force"}})
      .arg(Arg("name").value_name("NAME").required().help("Application name"))
      .arg(flag("force", "force", 'f', "Overwrite existing files"));
  return c.about("Create a new Quillmarsh application");
}

std::expected<NewOptions, std::string> read_new(Matches& matches) {
  auto name = matches.required<std::string>("name");
  // A failed read of the name is passed on as its own message, before the value is moved out
  // below.
  if (!name) return std::unexpected(name.error());
  return NewOptions{std::move(*name), matches.flag("force")};
}

Outcome run_new(CliContext& , const NewOptions& , const Io& ) {
  return std::unexpected(not_built("new"));
}

}  // namespace qm::cli
