/*
 * Declares the `register` leaf and reads its two positionals, the Dockerfile option and the public
 * flag into ImageRegisterOptions. Values travel by argument id, so the ids in the grammar and the
 * reader must stay alike.
 */
#include "cli/commands/sbx/image/register.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

// The Dockerfile is typed as --dockerfile but read under the id dockerfile_path. It is marked
// required although it is an option, which fits the reader's use of r.required for it.
Command image_register_command() {
  return leaf("register", "Register a custom snapshot-backed sandbox image name", "Register",
              {
                  required_positional("image_name", "Image name to register"),
                  required_positional("snapshot_id", "Completed snapshot ID backing this image"),
                  std::move(option("dockerfile_path", "dockerfile",
                                   "Dockerfile to store in the platform sandbox template registry")
                                .value_name("PATH")
                                .required()),
                  flag("public", "public", "Whether the registered image should be public"),
              });
}

std::expected<ImageRegisterOptions, std::string> read_image_register(Matches& matches) {
  Reader r(matches);
  ImageRegisterOptions v{
      .image_name = r.required("image_name"),
      .snapshot_id = r.required("snapshot_id"),
      .dockerfile_path = r.required("dockerfile_path"),
      .public_ = r.flag("public"),
  };
  return r.finish(std::move(v));
}

Outcome run_image_register(CliContext& , const ImageRegisterOptions& , const Io& ) {
  return std::unexpected(not_built("sbx image register"));
}

}  // namespace qm::cli::sbx
