#include "cli/commands/sbx/fs/attach.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/fs/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command fs_attach_command() {
  return leaf(
      "attach", "Attach a registered file system to a running sandbox", "Attach",
      {
          sandbox_id(),
          std::move(option("file_system_id", "id", 'f',
                           "File system id to attach (e.g. `file_system_...`)")
                        .required()),
          std::move(option("path", "path", 'p', "Absolute guest mount path (e.g. `/mnt/skills`)")
                        .required()),
          flag("json", "json", "Print the updated sandbox as JSON"),
      });
}

std::expected<FsAttachOptions, std::string> read_fs_attach(Matches& matches) {
  Reader r(matches);
  FsAttachOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .file_system_id = r.required("file_system_id"),
      .path = r.required("path"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_fs_attach(CliContext& context, const FsAttachOptions& options, const Io& io) {
  nlohmann::ordered_json body{{"file_system_id", options.file_system_id},
                              {"mount_path", options.path}};
  return send_mount_request(context, io, options.sandbox_id, "POST", "file_systems",
                            std::move(body), "attach file system", options.json,
                            fmt::format("Attached file system '{}' at '{}' on sandbox {}.\n",
                                        options.file_system_id, options.path, options.sandbox_id));
}

}  // namespace qm::cli::sbx
