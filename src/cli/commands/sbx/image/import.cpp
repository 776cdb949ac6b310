#include "cli/commands/sbx/image/import.hpp"

#include "cli/commands/sbx/image/image_args.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command image_import_command() {
  return leaf(
      "import",
      "Import a registry image directly into a sandbox image (no Dockerfile, no Docker daemon "
      "\u2014 the image's layers are written straight into the rootfs)",
      "Import",
      {
          required_positional("image_reference",
                              "Registry image reference to import (e.g. ubuntu:24.04, "
                              "pytorch/pytorch:2.4.1-cuda12.1-cudnn9-runtime, "
                              "ghcr.io/org/app:1.2.3)"),
          registered_name("Registered image name (defaults to the image's last path segment)"),
          mb("disk_mb", "Root disk size in MB for the generated sandbox image (default: 10240)"),
          mb("builder_disk_mb", "Root disk size in MB for the temporary builder sandbox"),
          build_cpus(),
          build_memory(),
          public_flag(),
          docker_compat("import"),
          flag("json", "json", "Print the registered sandbox image JSON response to stdout"),
      });
}

std::expected<ImageImportOptions, std::string> read_image_import(Matches& matches) {
  Reader r(matches);
  ImageImportOptions v{
      .image_reference = r.required("image_reference"),
      .registered_name = r.optional("registered_name"),
      .disk_mb = r.optional<std::uint64_t>("disk_mb"),
      .builder_disk_mb = r.optional<std::uint64_t>("builder_disk_mb"),
      .cpus = r.optional<double>("cpus"),
      .memory = r.optional<std::int64_t>("memory"),
      .public_ = r.flag("public"),
      .docker_compat = r.flag("docker_compat"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_image_import(CliContext& , const ImageImportOptions& , const Io& ) {
  return std::unexpected(not_built("sbx image import"));
}

}  // namespace qm::cli::sbx
