#include "cli/commands/sbx/kill.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command kill_command() {
  return leaf("kill", "Kill a sandbox process (or stop a managed process)", "Kill",
              {sandbox_id(), required_positional("process", "PID or process name given on creation")});
}

std::expected<KillOptions, std::string> read_kill(Matches& matches) {
  Reader r(matches);
  KillOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .process = r.required("process"),
  };
  return r.finish(std::move(v));
}

Outcome run_kill(CliContext& , const KillOptions& , const Io& ) {
  return std::unexpected(not_built("sbx kill"));
}

}  // namespace qm::cli::sbx
