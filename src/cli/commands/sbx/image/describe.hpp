/*
 * Declares the options record of the `describe` command and the three functions around it: one
 * builds the grammar, one turns matches into the record, and one takes the finished record.
 */
#pragma once

// `qm sbx image describe`: shows one sandbox image.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct ImageDescribeOptions {
  std::string name_or_id;
  bool operator==(const ImageDescribeOptions&) const = default;
};

Command image_describe_command();
[[nodiscard]] std::expected<ImageDescribeOptions, std::string> read_image_describe(
    Matches& matches);
[[nodiscard]] Outcome run_image_describe(CliContext& context, const ImageDescribeOptions& options,
                                         const Io& io);

}  // namespace qm::cli::sbx
