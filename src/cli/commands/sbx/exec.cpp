#include "cli/commands/sbx/exec.hpp"

#include <string>

namespace qm::cli {

namespace {

// An integer member that fits a signed 64-bit value; null, floats and larger unsigned
// values count as absent.
std::optional<std::int64_t> int64_member(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

bool is_keepalive(const nlohmann::json& obj) {
  for (const char* key : {"type", "event", "kind"}) {
    const auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "heartbeat" || s == "keepalive") return true;
    }
  }
  return false;
}

std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

ExecEvent classify_exec_event(const nlohmann::json& event) {
  if (!event.is_object() || event.empty() || is_keepalive(event)) return {};
  if (const auto it = event.find("line"); it != event.end() && it->is_string()) {
    const auto stream = event.find("stream");
    const bool to_stderr = stream != event.end() && stream->is_string() &&
                           stream->get_ref<const std::string&>() == "stderr";
    return ExecEvent{to_stderr ? ExecEvent::Kind::Stderr : ExecEvent::Kind::Stdout,
                     it->get_ref<const std::string&>(), 0};
  }
  if (const auto code = int64_member(event, "exit_code")) {
    std::int32_t status = low32(*code);
    // The operating system keeps only part of a status: a failed command whose low bits are
    // zero must still not end as a success.
    if (*code != 0 && status == 0) status = 1;
    return ExecEvent{ExecEvent::Kind::Exit, {}, status};
  }
  if (const auto signal = int64_member(event, "signal")) {
    auto status = static_cast<std::int32_t>(128u + static_cast<std::uint32_t>(low32(*signal)));
    // A process ended by a signal failed, whatever number the signal carries.
    if (status == 0) status = 1;
    return ExecEvent{ExecEvent::Kind::Exit, {}, status};
  }
  return {};
}

}  // namespace qm::cli
