#include "cli/commands/sbx/ps.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command ps_command() {
  return leaf("ps", "List or inspect sandbox processes", "Ps",
              {
                  sandbox_id(),
                  positional("process",
                             "Optional process to inspect: PID or process name given on creation"),
                  flag("json", "json", "Print JSON"),
              });
}

std::expected<PsOptions, std::string> read_ps(Matches& matches) {
  Reader r(matches);
  PsOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .process = r.optional("process"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_ps(CliContext& , const PsOptions& , const Io& ) {
  return std::unexpected(not_built("sbx ps"));
}

}  // namespace qm::cli::sbx
