/*
 * Declares the `ls` leaf, which takes a sandbox id and a `json` flag, and reads both back from the
 * matches under the same ids into FsLsOptions.
 */
#include "cli/commands/sbx/fs/ls.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command fs_ls_command() {
  return leaf("ls", "List file systems currently mounted on a sandbox", "Ls",
              {
                  sandbox_id(), flag("json", "json", "Print mounts as JSON"),
              });
}

std::expected<FsLsOptions, std::string> read_fs_ls(Matches& matches) {
  Reader r(matches);
  FsLsOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_fs_ls(CliContext& , const FsLsOptions& , const Io& ) {
  return std::unexpected(not_built("sbx fs ls"));
}

}  // namespace qm::cli::sbx
