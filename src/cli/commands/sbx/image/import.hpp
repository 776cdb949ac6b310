/*
 * Declares the options record of the `import` command with the functions that build its grammar,
 * read it and run it.
 */
#pragma once

// `qm sbx image import`: imports a registry image straight into a sandbox image.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

// read_image_build_options and image_build_args reach these fields by name, so renaming one breaks
// those templates. The underscore in public_ is there because `public` is a keyword.
struct ImageImportOptions {
  std::string image_reference;
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory;
  bool public_ = false;
  bool docker_compat = false;
  bool json = false;
  bool operator==(const ImageImportOptions&) const = default;
};

Command image_import_command();
[[nodiscard]] std::expected<ImageImportOptions, std::string> read_image_import(Matches& matches);
[[nodiscard]] Outcome run_image_import(CliContext& context, const ImageImportOptions& options,
                                       const Io& io);

}  // namespace qm::cli::sbx
