/*
 * Declares the `rm` leaf and reads its single positional into ImageRmOptions, with name_or_id as
 * the key on both sides.
 */
#include "cli/commands/sbx/image/rm.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command image_rm_command() {
  Command rm = leaf("rm", "Delete a sandbox image", "Rm",
                    {required_positional("name_or_id", "Image name or ID")});
  // The command can also be typed as `delete`; help and parsing keep `rm` as its name.
  rm.alias("delete");
  return rm;
}

std::expected<ImageRmOptions, std::string> read_image_rm(Matches& matches) {
  Reader r(matches);
  ImageRmOptions v{
      .name_or_id = r.required("name_or_id"),
  };
  return r.finish(std::move(v));
}

Outcome run_image_rm(CliContext& , const ImageRmOptions& , const Io& ) {
  return std::unexpected(not_built("sbx image rm"));
}

}  // namespace qm::cli::sbx
