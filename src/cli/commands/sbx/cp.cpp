#include "cli/commands/sbx/cp.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command cp_command() {
  return leaf("cp", "Copy files between local and sandbox", "Cp",
              {
                  required_positional("src", "Source path (identifier:/path or local path)"),
                  required_positional("dest", "Destination path (identifier:/path or local path)"),
              });
}

std::expected<CpOptions, std::string> read_cp(Matches& matches) {
  Reader r(matches);
  CpOptions v{
      .src = r.required("src"),
      .dest = r.required("dest"),
  };
  return r.finish(std::move(v));
}

Outcome run_cp(CliContext& , const CpOptions& , const Io& ) {
  return std::unexpected(not_built("sbx cp"));
}

}  // namespace qm::cli::sbx
