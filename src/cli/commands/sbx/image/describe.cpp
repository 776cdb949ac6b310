/*
 * Declares the `describe` leaf with its single positional and reads that value into
 * ImageDescribeOptions; the id name_or_id must be spelled alike in the grammar and in the reader.
 */
#include "cli/commands/sbx/image/describe.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command image_describe_command() {
  return leaf("describe", "Show details for a sandbox image", "Describe",
              {required_positional("name_or_id", "Image name or ID")});
}

std::expected<ImageDescribeOptions, std::string> read_image_describe(Matches& matches) {
  Reader r(matches);
  ImageDescribeOptions v{
      .name_or_id = r.required("name_or_id"),
  };
  return r.finish(std::move(v));
}

Outcome run_image_describe(CliContext& , const ImageDescribeOptions& , const Io& ) {
  return std::unexpected(not_built("sbx image describe"));
}

}  // namespace qm::cli::sbx
