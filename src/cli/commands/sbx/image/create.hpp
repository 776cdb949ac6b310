#pragma once

// `qm sbx image create`: registers a sandbox image built from a Dockerfile. Sizes are in MB
// except disk_gb.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct ImageCreateOptions {
  std::string dockerfile_path;
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<std::uint64_t> disk_gb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory;
  bool public_ = false;
  bool docker_compat = false;
  bool json = false;
  bool operator==(const ImageCreateOptions&) const = default;
};

Command image_create_command();
[[nodiscard]] std::expected<ImageCreateOptions, std::string> read_image_create(Matches& matches);
[[nodiscard]] Outcome run_image_create(CliContext& context, const ImageCreateOptions& options,
                                       const Io& io);

}  // namespace qm::cli::sbx
