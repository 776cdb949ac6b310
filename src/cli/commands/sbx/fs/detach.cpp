/*
 * Declares the arguments of the `detach` leaf and reads their matches into FsDetachOptions, with
 * the same id strings on both sides.
 */
#include "cli/commands/sbx/fs/detach.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command fs_detach_command() {
  return leaf("detach", "Detach the file system mounted at a path from a running sandbox", "Detach",
              {
                  sandbox_id(),
                  std::move(option("path", "path", 'p', "Absolute guest mount path to detach").required()),
                  flag("json", "json", "Print the updated sandbox as JSON"),
              });
}

std::expected<FsDetachOptions, std::string> read_fs_detach(Matches& matches) {
  Reader r(matches);
  // The mount is named by its guest path alone: no file system id is declared above, so there is
  // none to read.
  FsDetachOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .path = r.required("path"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_fs_detach(CliContext& , const FsDetachOptions& , const Io& ) {
  return std::unexpected(not_built("sbx fs detach"));
}

}  // namespace qm::cli::sbx
