#pragma once

// The shared work of `qm sbx image create` and `import`: build options from the context,
// the pipeline with its progress on standard error, and the JSON result on standard output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/image_build/pipeline.hpp"
#include "cli/io.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli::sbx::image {

struct ImageBuildArgs {
  BuildSource source;
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;  // create: --disk already folded in
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory;
  bool public_ = false;
  bool docker_compat = false;
  bool json = false;
};

// Fails as `check_cpus` does for --cpus that is no finite number, and with `Auth` "No
// authentication configured" when the context has no credential.
[[nodiscard]] std::expected<ImageBuildOptions, CliError> image_build_options(
    const CliContext& context, const ImageBuildArgs& args);

// Progress goes to `io.note`, drawn in place when standard error is a terminal.
[[nodiscard]] std::expected<void, CliError> image_build(const CliContext& context,
                                                        const ImageBuildArgs& args, const Io& io);

}  // namespace qm::cli::sbx::image
