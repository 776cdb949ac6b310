#pragma once

// `qm build-images`: builds the Docker images of the applications in an application file.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli {

struct BuildImagesOptions {
  std::string application_file_path;
  std::optional<std::string> repository;
  std::optional<std::string> tag;
  std::optional<std::string> image_name;
  std::string stage;
  std::optional<std::string> template_;  // "template" is a keyword
  bool push = false;
  std::vector<std::string> build_envs;
  bool operator==(const BuildImagesOptions&) const = default;
};

Command build_images_command();
[[nodiscard]] std::expected<BuildImagesOptions, std::string> read_build_images(Matches& matches);
[[nodiscard]] Outcome run_build_images(CliContext& context, const BuildImagesOptions& options,
                                       const Io& io);

}  // namespace qm::cli
