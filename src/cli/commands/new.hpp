#pragma once

// `qm new` (also `qm app new`): scaffolds a new application.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct NewOptions {
  std::string name;
  bool force = false;
  bool operator==(const NewOptions&) const = default;
};

Command new_command();
[[nodiscard]] std::expected<NewOptions, std::string> read_new(Matches& matches);
[[nodiscard]] Outcome run_new(CliContext& context, const NewOptions& options, const Io& io);

}  // namespace qm::cli
