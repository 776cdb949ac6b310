/*
 * Gathers the words after `git` into one hidden trailing argument, in which words starting with a
 * hyphen count as values, and asks for the help when no argument is given.
 */
#include "cli/commands/git.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command git_command() {
  Command c("git");
  c.arg(Arg("words")
            .num_args(1, SIZE_MAX)
            .trailing_var_arg()
            .allow_hyphen_values()
            .hide()
            .help("Arguments"));
  c.arg_required_else_help();
  return c.about("Manage Artifact Storage Git repositories");
}

std::expected<GitOptions, std::string> read_git(Matches& matches) {
  return GitOptions{matches.get_many<std::string>("words")};
}

Outcome run_git(CliContext& , const GitOptions& , const Io& ) {
  return std::unexpected(not_built("git"));
}

}  // namespace qm::cli
