#pragma once

// `qm sbx image register`: registers a snapshot-backed sandbox image name.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct ImageRegisterOptions {
  std::string image_name;
  std::string snapshot_id;
  std::string dockerfile_path;
  bool public_ = false;  // `public` on the command line and in help
  bool operator==(const ImageRegisterOptions&) const = default;
};

Command image_register_command();
[[nodiscard]] std::expected<ImageRegisterOptions, std::string> read_image_register(
    Matches& matches);
[[nodiscard]] Outcome run_image_register(CliContext& context, const ImageRegisterOptions& options,
                                         const Io& io);

}  // namespace qm::cli::sbx
