#pragma once

// A fast clone: an ordinary local Git repository made from the prebuilt artifacts that
// the Git service keeps for a repository, without the Git transfer protocol.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/spinner.hpp"
#include "support/terminal.hpp"

namespace qm::cli::fastclone {

namespace fs = std::filesystem;

struct FastCloneOptions {
  std::optional<std::uint64_t> cache_max_bytes;  // none: never prune
  std::string repo_url;                          // the Git remote URL, also origin's URL
  fs::path dest;
  std::optional<fs::path> cache_dir;  // none: the user's cache directory
  std::string git_username;
  std::string token;
  std::unique_ptr<support::Spinner> spinner;  // the caller's, taken over
  bool checkout = true;
  // Standard error and whether it is a terminal (for the byte bar).
  support::TextSink err;
  bool stderr_is_terminal = false;
};

struct FastCloneOutcome {
  std::uint64_t packs = 0;
  std::uint64_t loose_blobs = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t reused_bytes = 0;
  std::uint64_t pruned_bytes = 0;
  std::uint64_t pruned_files = 0;
};

[[nodiscard]] std::expected<FastCloneOutcome, support::Error> fast_clone(FastCloneOptions options);

}  // namespace qm::cli::fastclone
