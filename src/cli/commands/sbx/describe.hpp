#pragma once

// `qm sbx describe`: shows one sandbox in detail.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct DescribeOptions {
  std::string sandbox_id;
  bool operator==(const DescribeOptions&) const = default;
};

Command describe_command();
[[nodiscard]] std::expected<DescribeOptions, std::string> read_describe(Matches& matches);
[[nodiscard]] Outcome run_describe(CliContext& context, const DescribeOptions& options,
                                   const Io& io);

}  // namespace qm::cli::sbx
