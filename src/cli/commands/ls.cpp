#include "cli/commands/ls.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command ls_command() {
  Command c("ls");
  c.arg(Arg("words")
            .num_args(1, SIZE_MAX)
            .trailing_var_arg()
            .allow_hyphen_values()
            .hide()
            .help("Arguments"));
  return c.about("List applications");
}

std::expected<LsOptions, std::string> read_ls(Matches& matches) {
  return LsOptions{matches.get_many<std::string>("words")};
}

Outcome run_ls(CliContext& , const LsOptions& , const Io& ) {
  return std::unexpected(not_built("ls"));
}

}  // namespace qm::cli
