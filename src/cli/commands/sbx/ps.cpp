/*
 * Asks the service for one process or for the whole list of a sandbox and prints the reply.
 * `ps_command` names the arguments, `read_ps` turns the matches into options under the same names,
 * and `run_ps` sends one GET and picks the output form: raw JSON first, then a one-row table, then
 * the sliced list.
 */
#include "cli/commands/sbx/ps.hpp"

#include <algorithm>
#include <span>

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

namespace {

// The rows go out a slice at a time: the text of a long list is never held whole beside the
// list itself.
Outcome show_process_table(const Io& io, std::span<const nlohmann::json> processes) {
  constexpr std::size_t kSlice = 4096;
  std::string text(kProcessTableHeader);
  // `text` holds the header only on the first pass, so 5000 rows go out as header plus 4096, then
  // 904. An empty span prints nothing, not even the header; `run_ps` rules that out beforehand.
  for (std::size_t start = 0; start < processes.size(); start += kSlice) {
    append_process_rows(text, processes.subspan(start, std::min(kSlice, processes.size() - start)));
    if (auto shown = io.show(text); !shown) return shown;
    text.clear();
  }
  return {};
}

}  // namespace

Outcome run_ps(CliContext& context, const PsOptions& options, const Io& io) {
  std::string suffix;
  // Without a process the suffix stays empty and the request covers the whole list.
  if (options.process) {
    auto s = process_suffix(*options.process);
    if (!s) return std::unexpected(std::move(s.error()));
    suffix = std::move(*s);
  }
  auto reply = send_process_request(context, options.sandbox_id, "GET", suffix);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (options.json) return print_json(io, *reply);
  // The reply is itself the process here, so it is viewed in place as a span of one.
  if (options.process) return io.show(process_table_text({&*reply, 1}));
  if (reply->is_object()) {
    auto it = reply->find("processes");
    if (it != reply->end() && it->is_array() && !it->empty())
      return show_process_table(io, it->get_ref<const nlohmann::json::array_t&>());
  }
  return io.print("No processes found.\n");
}

}  // namespace qm::cli::sbx
