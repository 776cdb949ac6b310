#include "cli/commands/sbx/fs/ls.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/fs/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command fs_ls_command() {
  return leaf("ls", "List file systems currently mounted on a sandbox", "Ls",
              {
                  sandbox_id(),
                  flag("json", "json", "Print mounts as JSON"),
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

Outcome run_fs_ls(CliContext& context, const FsLsOptions& options, const Io& io) {
  return send_mount_request(context, io, options.sandbox_id, "GET", "", std::nullopt,
                            "list sandbox file systems", options.json, "");
}

}  // namespace qm::cli::sbx
