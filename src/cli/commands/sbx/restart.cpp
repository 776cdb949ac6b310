#include "cli/commands/sbx/restart.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command restart_command() {
  return leaf("restart", "Restart a managed sandbox process", "Restart",
              {sandbox_id(), required_positional("process", "PID or process name given on creation")});
}

std::expected<RestartOptions, std::string> read_restart(Matches& matches) {
  Reader r(matches);
  RestartOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .process = r.required("process"),
  };
  return r.finish(std::move(v));
}

Outcome run_restart(CliContext& , const RestartOptions& , const Io& ) {
  return std::unexpected(not_built("sbx restart"));
}

}  // namespace qm::cli::sbx
