#include "cli/commands/sbx/shared/process_table.hpp"

#include <fmt/format.h>

#include <limits>

#include "support/json/json_reply.hpp"

namespace qm::cli::sbx {

namespace {

using support::json_member;
using support::string_or;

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

std::string row(const nlohmann::json& p) {
  const auto* managed = json_member(&p, "managed");
  bool is_managed = managed != nullptr && !managed->is_null();
  std::string command = string_or(json_member(&p, "command"), "");
  bool any = json_member(&p, "command") != nullptr && json_member(&p, "command")->is_string();
  for (const auto& arg : support::string_items(json_member(&p, "args"))) {
    if (any) command += ' ';
    command += arg;
    any = true;
  }
  const nlohmann::json* m = is_managed ? managed : nullptr;
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", pid_text(json_member(&p, "pid")),
                     string_or(json_member(&p, "status"), ""), is_managed ? "yes" : "no",
                     string_or(json_member(m, "name"), ""),
                     count_text(json_member(m, "restart_count")),
                     string_or(json_member(m, "health_status"), ""), command);
}

}  // namespace

std::string process_table_text(std::span<const nlohmann::json> processes) {
  std::string out(kProcessTableHeader);
  for (const auto& p : processes) out += row(p);
  return out;
}

}  // namespace qm::cli::sbx
