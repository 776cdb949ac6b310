#pragma once

// `qm git push`: local files and directories into a repository as one commit,
// sending only the chunks the service lacks, with progress on a spinner.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "sdk/artifact_storage/push.hpp"

namespace qm::cli::git {

struct PushOptions {
  std::string repo;
  std::string branch = "main";
  std::string message = "qm push";
  std::optional<std::string> expect_oid;
  std::vector<std::string> paths;
  bool json = false;
  bool operator==(const PushOptions&) const = default;
};
Command push_command();
[[nodiscard]] std::expected<PushOptions, std::string> read_push(Matches& matches);
[[nodiscard]] Outcome run_push(CliContext& context, const PushOptions& options, const Io& io);

// The spinner message of one progress event.
std::string push_progress_message(const sdk::PushProgress& event);
// The result line, or the compact JSON object, each with its newline.
std::string render_push_outcome(const sdk::PushOutcome& outcome, bool json, bool color);

}  // namespace qm::cli::git
