// STUB of the `qm sbx` tree, used until the sandbox grammar (commands/sbx/grammar.cpp) is part
// of the build; that file replaces this one. The definition is weak so that the real one wins
// if both are linked.

#include "cli/grammar.hpp"

namespace qm::cli::sbx {

[[gnu::weak]] Command build_sbx_command() {
  Command sbx("sbx");
  sbx.arg(support::args::Arg("words")
              .num_args(1, SIZE_MAX)
              .trailing_var_arg()
              .allow_hyphen_values()
              .hide()
              .help("Arguments"));
  return sbx.about("Manage sandboxes").arg_required_else_help();
}

}  // namespace qm::cli::sbx
