#include "cli/commands/cron.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command cron_command() {
  Command c("cron");
  c.arg(Arg("words")
            .num_args(1, SIZE_MAX)
            .trailing_var_arg()
            .allow_hyphen_values()
            .hide()
            .help("Arguments"));
  c.arg_required_else_help();
  return c.about("Manage cron schedules for applications");
}

std::expected<CronOptions, std::string> read_cron(Matches& matches) {
  return CronOptions{matches.get_many<std::string>("words")};
}

Outcome run_cron(CliContext& , const CronOptions& , const Io& ) {
  return std::unexpected(not_built("cron"));
}

}  // namespace qm::cli
