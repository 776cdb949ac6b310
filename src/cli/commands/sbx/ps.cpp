#include "cli/commands/sbx/ps.hpp"

#include "cli/commands/sbx/shared/process_request.hpp"
#include "cli/commands/sbx/shared/process_table.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/json_output.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command ps_command() {
  return leaf("ps", "List or inspect sandbox processes", "Ps",
              {
                  sandbox_id(),
                  positional("process",
                             "Optional process to inspect: PID or process name given on creation"),
                  flag("json", "json", "Print JSON"),
              });
}

std::expected<PsOptions, std::string> read_ps(Matches& matches) {
  Reader r(matches);
  PsOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .process = r.optional("process"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

Outcome run_ps(CliContext& context, const PsOptions& options, const Io& io) {
  std::string suffix;
  if (options.process) {
    auto s = process_suffix(*options.process);
    if (!s) return std::unexpected(std::move(s.error()));
    suffix = std::move(*s);
  }
  auto reply = send_process_request(context, options.sandbox_id, "GET", suffix);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (options.json) return print_json(io, *reply);
  if (options.process) return io.show(process_table_text({&*reply, 1}));
  if (reply->is_object()) {
    auto it = reply->find("processes");
    if (it != reply->end() && it->is_array() && !it->empty()) {
      std::vector<nlohmann::json> list(it->begin(), it->end());
      return io.show(process_table_text(list));
    }
  }
  return io.print("No processes found.\n");
}

}  // namespace qm::cli::sbx
