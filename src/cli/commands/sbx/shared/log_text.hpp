#pragma once

// The text forms of `qm sbx logs` and `qm sbx logs streams`, and the query of a log page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/sandbox_replies.hpp"

namespace qm::cli::sbx {

struct LogQuery {
  std::vector<std::uint8_t> levels;  // codes 1 (trace) .. 6 (fatal)
  std::vector<std::string> process_ids;
  std::optional<std::string> next_token;
  std::optional<std::uint64_t> head;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> body;
};

// "level=4&processId=web-1&..." form-encoded in the fixed order; "" without pairs.
std::string log_query_string(const LogQuery& query);
// One line per record: its trimmed logAttributes, or its body when they say nothing.
std::string log_lines_text(const sdk::SandboxLogsResponse& page);
// "No process logs found.\n", or the header and one line per stream.
std::string log_streams_text(const sdk::SandboxProcessLogFiltersResponse& reply);

}  // namespace qm::cli::sbx
