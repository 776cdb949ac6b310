/*
 * Builds the query string of a log request and turns the replies into plain text for the terminal.
 * The three functions share no state: each reads one value and returns a fresh string, one
 * newline-ended line per record or stream.
 */
#include "cli/commands/sbx/shared/log_text.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/common.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

std::string log_query_string(const LogQuery& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The code is a `std::uint8_t`; `std::to_string` widens it to an integer, so 4 gives "4" and not
  // the character with that code.
  for (auto level : query.levels) pairs.emplace_back("level", std::to_string(level));
  for (const auto& id : query.process_ids) pairs.emplace_back("processId", id);
  if (query.next_token) pairs.emplace_back("nextToken", *query.next_token);
  if (query.head) pairs.emplace_back("head", std::to_string(*query.head));
  if (query.tail) pairs.emplace_back("tail", std::to_string(*query.tail));
  if (query.body) pairs.emplace_back("body", *query.body);
  return support::form_urlencode(pairs);
}

std::string log_lines_text(const sdk::SandboxLogsResponse& page) {
  std::string out;
  for (const auto& record : page.logs) {
    auto attributes = trim_unicode_space(record.logAttributes);
    // Trimming comes first, so " {} " also counts as empty and the body is shown.
    if (attributes.empty() || attributes == "null" || attributes == "{}")
      out += record.body;
    else
      out += attributes;
    out += '\n';
  }
  return out;
}

std::string log_streams_text(const sdk::SandboxProcessLogFiltersResponse& reply) {
  if (reply.processes.empty()) return "No process logs found.\n";
  std::string out = "Process ID\tPID\tManaged ID\tName\tLogs\tCommand\n";
  // Each text is one field: a line break or tab in a command cannot forge a row.
  for (const auto& p : reply.processes) {
    // The order of these pointers must match the header's first four columns.
    for (const std::string* text :
         {&p.processId, &p.processPid, &p.processManagedId, &p.processManagedName}) {
      support::append_field(out, *text);
      out += '\t';
    }
    out += fmt::format("{}\t", p.logCount);
    support::append_field(out, p.processCommand);
    out += '\n';
  }
  return out;
}

}  // namespace qm::cli::sbx
