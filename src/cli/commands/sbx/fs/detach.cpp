#include "cli/commands/sbx/fs/detach.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/fs/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command fs_detach_command() {
  return leaf(
      "detach", "Detach the file system mounted at a path from a running sandbox", "Detach",
      {
          sandbox_id(),
          std::move(option("path", "path", 'p', "Absolute guest mount path to detach").required()),
          flag("json", "json", "Print the updated sandbox as JSON"),
      });
}

std::expected<FsDetachOptions, std::string> read_fs_detach(Matches& matches) {
  Reader r(matches);
  FsDetachOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .path = r.required("path"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_fs_detach(CliContext& context, const FsDetachOptions& options, const Io& io) {
  nlohmann::ordered_json body{{"mount_path", options.path}};
  return send_mount_request(context, io, options.sandbox_id, "DELETE", "file_systems",
                            std::move(body), "detach file system", options.json,
                            fmt::format("Detached file system at '{}' from sandbox {}.\n",
                                        options.path, options.sandbox_id));
}

}  // namespace qm::cli::sbx
