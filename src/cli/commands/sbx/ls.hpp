/*
 * Declares the options of `qm sbx ls` and the three steps taken in order: build the grammar, read
 * the matches into options, run the listing.
 */
#pragma once

// `qm sbx ls`: lists the sandboxes.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct LsOptions {
  bool all = false;
  bool running = false;
  bool suspended = false;
  bool quiet = false;
  bool archived = false;
  bool operator==(const LsOptions&) const = default;
};

Command ls_command();
[[nodiscard]] std::expected<LsOptions, std::string> read_ls(Matches& matches);
[[nodiscard]] Outcome run_ls(CliContext& context, const LsOptions& options, const Io& io);

}  // namespace qm::cli::sbx
