#pragma once

// Options that `qm sbx image create` and `qm sbx image import` share.

#include <optional>
#include <string>

#include "cli/commands/sbx/image/build_command.hpp"
#include "cli/grammar_builders.hpp"
#include "support/args.hpp"

namespace qm::cli::sbx {

support::args::Arg registered_name(std::string help);
// A size in MB under the option named like its id.
support::args::Arg mb(std::string id, std::string help);
support::args::Arg build_cpus();
support::args::Arg build_memory();
support::args::Arg public_flag();
// `what`: "build" or "import".
support::args::Arg docker_compat(std::string what);

// Reads the options above, --disk_mb and --json into the record's fields of the same names.
template <typename Options>
void read_image_build_options(grammar::Reader& r, Options& v) {
  v.registered_name = r.optional("registered_name");
  v.disk_mb = r.optional<std::uint64_t>("disk_mb");
  v.builder_disk_mb = r.optional<std::uint64_t>("builder_disk_mb");
  v.cpus = r.optional<double>("cpus");
  v.memory = r.optional<std::int64_t>("memory");
  v.public_ = r.flag("public");
  v.docker_compat = r.flag("docker_compat");
  v.json = r.flag("json");
}

// The pipeline's arguments from such a record; `disk_mb` is the root disk size to ask for.
template <typename Options>
image::ImageBuildArgs image_build_args(const Options& v, image::BuildSource source,
                                       std::optional<std::uint64_t> disk_mb) {
  return {.source = std::move(source),
          .registered_name = v.registered_name,
          .disk_mb = disk_mb,
          .builder_disk_mb = v.builder_disk_mb,
          .cpus = v.cpus,
          .memory = v.memory,
          .public_ = v.public_,
          .docker_compat = v.docker_compat,
          .json = v.json};
}

}  // namespace qm::cli::sbx
