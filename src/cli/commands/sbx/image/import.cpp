/*
 * Defines the `import` leaf, reads its matches into ImageImportOptions and starts the same
 * pipeline as create, with an ImportSource in place of a Dockerfile. Apart from the image
 * reference, the values are read and passed on by the shared templates, so the ids here must match
 * the keys used there.
 */
#include "cli/commands/sbx/image/import.hpp"

#include "cli/commands/sbx/image/build_command.hpp"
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

// Only the positional is read here; the helper fills the remaining fields, and r.finish then makes
// the record or an error message of the whole.
std::expected<ImageImportOptions, std::string> read_image_import(Matches& matches) {
  Reader r(matches);
  ImageImportOptions v{.image_reference = r.required("image_reference")};
  read_image_build_options(r, v);
  return r.finish(std::move(v));
}

// There is no GB form to fold in, so disk_mb goes through as typed, and stays unset when the
// option was not given.
Outcome run_image_import(CliContext& context, const ImageImportOptions& options, const Io& io) {
  return image::image_build(
      context,
      image_build_args(options, image::ImportSource{options.image_reference}, options.disk_mb), io);
}

}  // namespace qm::cli::sbx
