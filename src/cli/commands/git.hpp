#pragma once

// `qm git`: the Git repositories of Artifact Storage. Until its grammar lands it
// takes any words after it.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli {

struct GitOptions {
  std::vector<std::string> words;
  bool operator==(const GitOptions&) const = default;
};

Command git_command();
std::expected<GitOptions, std::string> read_git(Matches& matches);
Outcome run_git(CliContext& context, const GitOptions& options, const Io& io);
inline std::optional<Guard> required_guard(const GitOptions&) {
  return Guard::Project;
}

}  // namespace qm::cli
