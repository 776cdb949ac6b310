/*
 * Sends a POST to the process's "/restart" path and prints one line: the PID from the reply, or
 * the process as the user typed it when the reply holds no usable integer PID.
 */
#include "cli/commands/sbx/restart.hpp"

#include <limits>

#include "cli/commands/sbx/shared/process_request.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command restart_command() {
  return leaf(
      "restart", "Restart a managed sandbox process", "Restart",
      {sandbox_id(), required_positional("process", "PID or process name given on creation")});
}

std::expected<RestartOptions, std::string> read_restart(Matches& matches) {
  Reader r(matches);
  RestartOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .process = r.required("process"),
  };
  return r.finish(std::move(v));
}

Outcome run_restart(CliContext& context, const RestartOptions& options, const Io& io) {
  auto suffix = process_suffix(options.process);
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto reply = send_process_request(context, options.sandbox_id, "POST", *suffix + "/restart");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->is_object()) {
    auto it = reply->find("pid");
    if (it != reply->end()) {
      // Unsigned values are printed only up to the signed 64-bit maximum; 9223372036854775808
      // falls through to the typed name.
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return io.print(std::to_string(it->get<std::uint64_t>()) + "\n");
      // The JSON library counts unsigned numbers as integers too, so they are excluded here;
      // otherwise a value refused above would be printed as a negative number.
      if (it->is_number_integer() && !it->is_number_unsigned())
        return io.print(std::to_string(it->get<std::int64_t>()) + "\n");
    }
  }
  return io.print(options.process + "\n");
}

}  // namespace qm::cli::sbx
