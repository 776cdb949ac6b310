/*
 * Defines the `create` leaf, reads its matches into ImageCreateOptions and hands the record to the
 * image pipeline that import also uses. The argument ids are the keys the reader looks up, so an
 * id changed in the grammar must change in the reader or in read_image_build_options too.
 */
#include "cli/commands/sbx/image/create.hpp"

#include "cli/commands/sbx/create.hpp"
#include "cli/commands/sbx/image/build_command.hpp"
#include "cli/commands/sbx/image/image_args.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

// disk_mb and disk_gb each name the other as a conflict, so a command line may set one size at
// most; disk_gb and json are hidden.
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
  ImageCreateOptions v{.dockerfile_path = r.required("dockerfile_path")};
  read_image_build_options(r, v);
  // The shared helper leaves this one out because the import record has no such field.
  v.disk_gb = r.optional<std::uint64_t>("disk_gb");
  return r.finish(std::move(v));
}

Outcome run_image_create(CliContext& context, const ImageCreateOptions& options, const Io& io) {
  // Folds the MB and GB forms into one size before any build work starts. The pipeline gets this
  // result and not options.disk_mb, which is unset when the size came as --disk.
  auto disk = disk_size_mib(options.disk_mb, options.disk_gb);
  if (!disk) return std::unexpected(std::move(disk.error()));
  return image::image_build(
      context, image_build_args(options, image::DockerfileSource{options.dockerfile_path}, *disk),
      io);
}

}  // namespace qm::cli::sbx
