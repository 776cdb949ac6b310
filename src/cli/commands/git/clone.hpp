#pragma once

// `qm git clone REPO [DEST]`: a fast clone of a repository of the current project from the
// Git service's prebuilt artifacts, ending in an ordinary Git checkout.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/fastclone/fast_clone.hpp"

namespace qm::cli::git {

struct CloneOptions {
  std::string repo;
  std::optional<std::string> dest;
  std::optional<std::string> cache_dir;
  std::optional<std::uint64_t> cache_max_bytes;
  bool no_checkout = false;
  bool operator==(const CloneOptions&) const = default;
};
Command clone_command();
[[nodiscard]] std::expected<CloneOptions, std::string> read_clone(Matches& matches);
[[nodiscard]] Outcome run_clone(CliContext& context, const CloneOptions& options, const Io& io);

// The repository name of the REPO argument: the last non-empty path segment of an http(s)
// URL without its ".git", else the argument itself.
std::string clone_repo_name(std::string_view repo);
// The default destination: the last segment of the remote URL without ".git", "repo" when
// that leaves nothing.
std::string default_clone_dest(std::string_view remote_url);
// "cloned {} installed …", the summary line.
std::string clone_summary(std::string_view name, const fastclone::FastCloneOutcome& outcome);

}  // namespace qm::cli::git
