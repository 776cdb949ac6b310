#pragma once

// The events of a process-run stream as `qm sbx exec` reads them: the data of each event is
// one JSON value, interpreted by its keys. A run may send millions of events, so the common
// shapes are read in one pass without building a value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json_error.hpp"

namespace qm::cli::sbx {

struct ExecEvent {
  enum class Kind { Skip, Stdout, Stderr, Exit };
  Kind kind = Kind::Skip;
  std::string_view line;    // Stdout and Stderr
  std::int32_t status = 0;  // Exit
};

// Whether the data is already known to be valid UTF-8 (the event-stream reader checks every
// line), so that it is not checked a second time.
enum class Utf8 { Unchecked, Checked };

// Reads the data of one event: exactly one JSON value, with the strict reader's errors.
// The line views `data`, or `storage` when it had to be decoded; `storage` keeps its
// capacity from one event to the next.
[[nodiscard]] std::expected<ExecEvent, support::JsonError> read_exec_event(
    std::string_view data, std::string& storage, Utf8 utf8 = Utf8::Unchecked);

// The status that a finished stream ends with: the last recorded one, or 1 without any.
inline std::int32_t final_exec_status(std::optional<std::int32_t> recorded) {
  return recorded.value_or(1);
}

}  // namespace qm::cli::sbx
