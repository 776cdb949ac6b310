#pragma once

// `qm sbx image rm`: deletes a sandbox image.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct ImageRmOptions {
  std::string name_or_id;
  bool operator==(const ImageRmOptions&) const = default;
};

Command image_rm_command();
[[nodiscard]] std::expected<ImageRmOptions, std::string> read_image_rm(Matches& matches);
[[nodiscard]] Outcome run_image_rm(CliContext& context, const ImageRmOptions& options,
                                   const Io& io);

}  // namespace qm::cli::sbx
