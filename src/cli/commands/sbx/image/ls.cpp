#include "cli/commands/sbx/image/ls.hpp"

#include "cli/commands/sbx/image/catalogue.hpp"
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

Outcome run_image_ls(CliContext& context, const ImageLsOptions& options, const Io& io) {
  return image::image_ls(context, options.json, io);
}

}  // namespace qm::cli::sbx
