#pragma once

// The tab-separated process table of `qm sbx ps`, built from the proxy's untyped process
// objects. Each text is escaped as one field (`escape_field`): an argument holding a line
// break or a tab, which whoever starts the process chooses, cannot forge a row.

#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace qm::cli::sbx {

inline constexpr std::string_view kProcessTableHeader =
    "PID\tStatus\tManaged\tName\tRestarts\tHealth\tCommand\n";

// The header line and one line per process.
std::string process_table_text(std::span<const nlohmann::json> processes);
// One line per process, appended to `out`.
void append_process_rows(std::string& out, std::span<const nlohmann::json> processes);

}  // namespace qm::cli::sbx
