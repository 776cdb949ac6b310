/*
 * Declares the arguments of the `attach` leaf and reads their matches back into FsAttachOptions;
 * the ids written in the declaration are the strings the reader looks up, so renaming one means
 * changing both places.
 */
#include "cli/commands/sbx/fs/attach.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command fs_attach_command() {
  return leaf("attach", "Attach a registered file system to a running sandbox", "Attach",
              {
                  sandbox_id(),
                  std::move(option("file_system_id", "id", 'f',
                                   "File system id to attach (e.g. `file_system_...`)")
                                .required()),
                  std::move(option("path", "path", 'p', "Absolute guest mount path (e.g. `/mnt/skills`)").required()),
                  flag("json", "json", "Print the updated sandbox as JSON"),
              });
}

std::expected<FsAttachOptions, std::string> read_fs_attach(Matches& matches) {
  Reader r(matches);
  // The lookup key of the file system is `file_system_id`, the first string given to option()
  // above, and not `id`, the second one.
  FsAttachOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .file_system_id = r.required("file_system_id"),
      .path = r.required("path"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_fs_attach(CliContext& , const FsAttachOptions& , const Io& ) {
  return std::unexpected(not_built("sbx fs attach"));
}

}  // namespace qm::cli::sbx
