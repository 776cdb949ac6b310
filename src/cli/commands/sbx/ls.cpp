#include "cli/commands/sbx/ls.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command ls_command() {
  return leaf(
      "ls", "List all sandboxes", "Ls",
      {
          std::move(flag("all", "all", 'a', "Include sandboxes with status `terminated`")
                        .conflicts_with("running")
                        .conflicts_with("suspended")
                        .conflicts_with("archived")),
          std::move(flag("running", "running", 'r', "Show only sandboxes with status `running`")
                        .conflicts_with("all")
                        .conflicts_with("suspended")
                        .conflicts_with("archived")),
          std::move(
              flag("suspended", "suspended", 's', "Show only sandboxes with status `suspended`")
                  .conflicts_with("all")
                  .conflicts_with("running")
                  .conflicts_with("archived")),
          flag("quiet", "quiet", 'q', "Only print sandbox IDs, one per line (no table formatting)"),
          std::move(flag("archived", "archived", 't',
                         "List archived (terminated) sandboxes from the server's archive store "
                         "instead of the live sandbox list")
                        .conflicts_with("all")
                        .conflicts_with("running")
                        .conflicts_with("suspended")),
      });
}

std::expected<LsOptions, std::string> read_ls(Matches& matches) {
  Reader r(matches);
  LsOptions v{
      .all = r.flag("all"),
      .running = r.flag("running"),
      .suspended = r.flag("suspended"),
      .quiet = r.flag("quiet"),
      .archived = r.flag("archived"),
  };
  return r.finish(std::move(v));
}

Outcome run_ls(CliContext& , const LsOptions& , const Io& ) {
  return std::unexpected(not_built("sbx ls"));
}

}  // namespace qm::cli::sbx
