/*
 * Defines the `kill` leaf, reads the sandbox and process, and sends one DELETE request for that
 * process.
 */
#include "cli/commands/sbx/kill.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/process_request.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command kill_command() {
  return leaf(
      "kill", "Kill a sandbox process (or stop a managed process)", "Kill",
      {sandbox_id(), required_positional("process", "PID or process name given on creation")});
}

std::expected<KillOptions, std::string> read_kill(Matches& matches) {
  Reader r(matches);
  KillOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .process = r.required("process"),
  };
  return r.finish(std::move(v));
}

Outcome run_kill(CliContext& context, const KillOptions& options, const Io& io) {
  // The suffix is made first, so a process value it refuses ends the command before a request is
  // sent.
  auto suffix = process_suffix(options.process);
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto reply = send_process_request(context, options.sandbox_id, "DELETE", *suffix);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Reached only when the request succeeded. The reply's content is not used; the line repeats the
  // process as the user typed it.
  return io.print(fmt::format("Killed process {}.\n", options.process));
}

}  // namespace qm::cli::sbx
