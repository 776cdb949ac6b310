#pragma once

// `qm sbx exec`: runs one command in a sandbox and relays its output as it arrives. The event
// rules are pure functions so that they can be tested without a stream.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qm::cli {

struct ExecEvent {
  enum class Kind { Skip, Stdout, Stderr, Exit };
  Kind kind = Kind::Skip;
  std::string_view line;    // Stdout and Stderr: a view into the event value
  std::int32_t status = 0;  // Exit
};

// Interprets one parsed event value. The returned line points into `event`.
ExecEvent classify_exec_event(const nlohmann::json& event);

// The status that a finished stream ends with: the last recorded one, or 1 without any.
inline std::int32_t final_exec_status(std::optional<std::int32_t> recorded) {
  return recorded.value_or(1);
}

}  // namespace qm::cli
