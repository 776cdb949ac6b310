/*
 * Turns untyped process objects into tab-separated lines under a fixed header. Rows are appended
 * straight to the caller's string, so the header can be written once and rows added in several
 * goes. The tabs are written whether or not a member has a usable value, so a row keeps the seven
 * columns of kProcessTableHeader.
 */
#include "cli/commands/sbx/shared/process_table.hpp"

#include <limits>

#include "support/json/json_reply.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

namespace {

using support::json_member;
using support::string_or;

// Unsigned is tested first because is_number_integer also holds for unsigned values. A number
// above 9223372036854775807 gives an empty cell, as does a missing or non-integer one.
std::string pid_text(const nlohmann::json* v) {
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::string()
                                                                       : std::to_string(u);
  }
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return {};
}

std::string count_text(const nlohmann::json* v) {
  return v != nullptr && v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>())
                                                 : std::string();
}

void append_row(std::string& out, const nlohmann::json& p) {
  // "managed": null counts the same as no "managed" member: the cell says "no" and m stays null.
  const auto* managed = json_member(&p, "managed");
  const bool is_managed = managed != nullptr && !managed->is_null();
  const nlohmann::json* m = is_managed ? managed : nullptr;
  const auto* command_value = json_member(&p, "command");
  std::string command = string_or(command_value, "");
  // Tracks whether a part came before, not whether the text is empty: command "" with args ["a"]
  // gives " a", while no command at all gives "a".
  bool any = command_value != nullptr && command_value->is_string();
  for (const auto& arg : support::string_items(json_member(&p, "args"))) {
    if (any) command += ' ';
    command += arg;
    any = true;
  }
  out += pid_text(json_member(&p, "pid"));
  out += '\t';
  support::append_field(out, string_or(json_member(&p, "status"), ""));
  out += is_managed ? "\tyes\t" : "\tno\t";
  support::append_field(out, string_or(json_member(m, "name"), ""));
  out += '\t';
  out += count_text(json_member(m, "restart_count"));
  out += '\t';
  support::append_field(out, string_or(json_member(m, "health_status"), ""));
  out += '\t';
  support::append_field(out, command);
  out += '\n';
}

}  // namespace

std::string process_table_text(std::span<const nlohmann::json> processes) {
  std::string out(kProcessTableHeader);
  append_process_rows(out, processes);
  return out;
}

void append_process_rows(std::string& out, std::span<const nlohmann::json> processes) {
  for (const auto& p : processes) append_row(out, p);
}

}  // namespace qm::cli::sbx
