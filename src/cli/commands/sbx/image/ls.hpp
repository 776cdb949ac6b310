#pragma once

// `qm sbx image ls`: lists the sandbox images.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct ImageLsOptions {
  bool json = false;
  bool operator==(const ImageLsOptions&) const = default;
};

Command image_ls_command();
[[nodiscard]] std::expected<ImageLsOptions, std::string> read_image_ls(Matches& matches);
[[nodiscard]] Outcome run_image_ls(CliContext& context, const ImageLsOptions& options,
                                   const Io& io);

}  // namespace qm::cli::sbx
