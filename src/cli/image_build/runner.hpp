#pragma once

// The one way a program runs in the builder sandbox: start it through the process API
// (recovering a process whose start reply was lost), follow its output stream until it
// exits (reattaching after a dropped stream and skipping the lines already delivered, since
// every attachment replays the output from the start), and fail on a non-zero exit code.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/image_build/error.hpp"
#include "cli/image_build/progress.hpp"
#include "sdk/process_records.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "support/clock.hpp"

namespace qm::cli::sbx::image {

// Receives the runner's status texts (as Status) and each output line once (as Output).
using RunnerProgress = std::function<void(BuildProgressEvent)>;

struct BuilderCommand {
  std::string command;
  std::vector<std::string> args;
  std::optional<nlohmann::json> env;
  std::optional<std::string> working_dir;
  bool run_as_root = false;
  RunnerProgress on_progress;
};

// {"args", "command", "env"?, "user"?, "working_dir"?} (keys in byte order).
nlohmann::json process_spec_json(const BuilderCommand& command);

[[nodiscard]] std::expected<void, SandboxImageError> run_builder_command(
    const sdk::SandboxProxyClient& client, const BuilderCommand& command,
    support::Clock& clock = support::default_clock());

// The parent directory of a sandbox path after normalising it ("a/b/../c.txt" → "/a").
std::string remote_parent_dir(std::string_view path);
// Runs "mkdir -p" of the path's parent in the sandbox.
[[nodiscard]] std::expected<void, SandboxImageError> ensure_remote_parent_dir(
    const sdk::SandboxProxyClient& client, std::string_view path,
    support::Clock& clock = support::default_clock());

// Runs a script with "/bin/sh -lc" as root through the run-and-stream endpoint; its
// standard-output lines, each with "\n", or nothing when the run could not be made.
std::optional<std::string> run_shell_command(const sdk::SandboxProxyClient& client,
                                             std::string_view script);

// One output event from the data of a stream event: an object or a [line, timestamp, stream]
// array.
[[nodiscard]] std::expected<sdk::OutputEvent, support::JsonError> decode_output_event(
    std::string_view data);

enum class ProcessState { Running, Exited, OomKilled };
struct ProcessOutcome {
  ProcessState state = ProcessState::Running;
  std::int64_t exit_code = 0;
};
// What a process record says about how it ended.
ProcessOutcome process_outcome(const sdk::ProcessInfo& info);

}  // namespace qm::cli::sbx::image
