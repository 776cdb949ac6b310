#include "cli/commands/sbx/image/create.hpp"

#include "cli/commands/sbx/create.hpp"
#include "cli/commands/sbx/image/image_args.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command image_create_command() {
  return leaf(
      "create", "Register a sandbox image from a Dockerfile", "Create",
      {
          required_positional("dockerfile_path", "Path to the Dockerfile"),
          registered_name("Registered image name (defaults to the Dockerfile stem, or the parent "
                          "directory name when the file is named Dockerfile)"),
          std::move(mb("disk_mb",
                       "Root disk size in MB for the generated sandbox image (default: "
                       "10240)")
                        .conflicts_with("disk_gb")),
          mb("builder_disk_mb", "Root disk size in MB for the temporary builder sandbox"),
          std::move(option("disk_gb", "disk",
                           "Deprecated: root disk size in GB for the generated sandbox image")
                        .value_parser(ValueParser::u64())
                        .conflicts_with("disk_mb")
                        .hide()),
          build_cpus(),
          build_memory(),
          public_flag(),
          docker_compat("build"),
          std::move(
              flag("json", "json", "Print the registered sandbox image JSON response to stdout")
                  .hide()),
      });
}

std::expected<ImageCreateOptions, std::string> read_image_create(Matches& matches) {
  Reader r(matches);
  ImageCreateOptions v{
      .dockerfile_path = r.required("dockerfile_path"),
      .registered_name = r.optional("registered_name"),
      .disk_mb = r.optional<std::uint64_t>("disk_mb"),
      .builder_disk_mb = r.optional<std::uint64_t>("builder_disk_mb"),
      .disk_gb = r.optional<std::uint64_t>("disk_gb"),
      .cpus = r.optional<double>("cpus"),
      .memory = r.optional<std::int64_t>("memory"),
      .public_ = r.flag("public"),
      .docker_compat = r.flag("docker_compat"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_image_create(CliContext& , const ImageCreateOptions& options, const Io& ) {
  auto disk = disk_size_mib(options.disk_mb, options.disk_gb);
  if (!disk) return std::unexpected(std::move(disk.error()));
  return std::unexpected(not_built("sbx image create"));
}

}  // namespace qm::cli::sbx
