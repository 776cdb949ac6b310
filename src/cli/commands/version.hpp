/*
 * Declares a command that takes no options, so its options type is empty and any two values of it
 * compare equal.
 */
#pragma once

// `qm version`: prints "qm {version}".

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct VersionOptions {
  bool operator==(const VersionOptions&) const = default;
};

Command version_command();
[[nodiscard]] std::expected<VersionOptions, std::string> read_version(Matches& matches);
[[nodiscard]] Outcome run_version(CliContext& context, const VersionOptions& options, const Io& io);

}  // namespace qm::cli
