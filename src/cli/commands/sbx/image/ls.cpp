/*
 * Declares the `ls` leaf with its one flag and reads it into ImageLsOptions; the id json is the
 * key that ties the grammar to the reader.
 */
#include "cli/commands/sbx/image/ls.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command image_ls_command() {
  return leaf("ls", "List all sandbox images", "Ls",
              {flag("json", "json", "Print the sandbox image list as JSON to stdout")});
}

std::expected<ImageLsOptions, std::string> read_image_ls(Matches& matches) {
  Reader r(matches);
  return ImageLsOptions{.json = r.flag("json")};
}

Outcome run_image_ls(CliContext& , const ImageLsOptions& , const Io& ) {
  return std::unexpected(not_built("sbx image ls"));
}

}  // namespace qm::cli::sbx
