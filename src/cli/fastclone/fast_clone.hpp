#pragma once

// A fast clone: an ordinary local Git repository made from the prebuilt artifacts that
// the Git service keeps for a repository, without the Git transfer protocol.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/io.hpp"
#include "support/env.hpp"
#include "support/error.hpp"
#include "support/term/spinner.hpp"

namespace qm::cli::fastclone {

namespace fs = std::filesystem;

struct FastCloneOptions {
  std::optional<std::uint64_t> cache_max_bytes;  // none: never prune
  std::string repo_url;                          // the Git remote URL, also origin's URL
  fs::path dest;
  fs::path cache_dir;  // the command's choice, else default_cache_dir
  std::string git_username;
  std::string token;
  bool checkout = true;
  // The run's environment (the context's): HOME for a `~` in git's safe.directory, and
  // SUDO_UID, whose user git takes for root's own when root runs it through sudo.
  support::EnvLookup env = support::empty_env;
};

struct FastCloneOutcome {
  std::uint64_t packs = 0;
  std::uint64_t loose_blobs = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t reused_bytes = 0;
  std::uint64_t pruned_bytes = 0;
  std::uint64_t pruned_files = 0;
};

// A progress line on the standard error of `io`, drawn in `style`; none unless that is a
// terminal.
std::unique_ptr<support::Spinner> start_progress(const Io& io, std::string message,
                                                 support::ProgressStyle style);

// Reports progress on the standard error of `io`: a spinner while the manifest is fetched,
// a byte bar while the artifacts are, then the installation's notices.
[[nodiscard]] std::expected<FastCloneOutcome, support::Error> fast_clone(
    const FastCloneOptions& options, const Io& io);

}  // namespace qm::cli::fastclone
