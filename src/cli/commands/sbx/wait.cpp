/*
 * Extracts short texts from a sandbox record: its status, and the reason it terminated.
 * `terminated_wait_message` asks `render_error_details` first and looks at the termination reason
 * only if that gives nothing. The functions keep no state and do no input or output.
 */
#include "cli/commands/sbx/wait.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/commands/sbx/common.hpp"

namespace qm::cli {

// Arrays are handled by recursion, each item giving one part or none: ["a", null, "b"] becomes "a;
// b".
std::optional<std::string> render_error_details(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return std::nullopt;
    case nlohmann::json::value_t::string: {
      const auto t = trim_unicode_space(value.get_ref<const std::string&>());
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    case nlohmann::json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& item : value) {
        if (auto r = render_error_details(item)) parts.push_back(std::move(*r));
      }
      // An array with no usable item, even [], is shown as JSON and so still counts as a detail.
      if (parts.empty()) return value.dump();
      return fmt::format("{}", fmt::join(parts, "; "));
    }
    case nlohmann::json::value_t::object: {
      // Earlier keys win, but only with a string that is not blank after trimming; if none
      // qualifies, the whole object is shown as JSON.
      for (const char* key : {"message", "detail", "error", "reason"}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) continue;
        const auto t = trim_unicode_space(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
      }
      return value.dump();
    }
    // Numbers and booleans are details too: 42 gives "42" and false gives "false".
    default:
      return value.dump();
  }
}

// A reply that is not an object skips every lookup and gets the general sentence at the end.
std::string terminated_wait_message(const nlohmann::json& reply, std::string_view wanted) {
  std::optional<std::string> detail;
  if (reply.is_object()) {
    if (const auto it = reply.find("error_details"); it != reply.end()) {
      detail = render_error_details(*it);
    }
    if (!detail) {
      const auto reason = reply.find("termination_reason");
      if (reason != reply.end() && reason->is_string()) {
        const auto& text = reason->get_ref<const std::string&>();
        // This reason gets its own wording, with the image name when the record has a non-empty
        // one; any other reason is quoted as it stands.
        if (text == "ImageNotFound") {
          const auto image = reply.find("image");
          if (image != reply.end() && image->is_string() &&
              !image->get_ref<const std::string&>().empty()) {
            detail = fmt::format("image not found: {}", image->get_ref<const std::string&>());
          } else {
            detail = "image not found";
          }
        } else {
          detail = fmt::format("termination reason: {}", text);
        }
      }
    }
  }
  if (detail) return fmt::format("{} failed to reach '{}': {}", "Sandbox", wanted, *detail);
  return fmt::format("{} terminated while waiting to reach '{}'", "Sandbox", wanted);
}

// Returns a view into `reply`, so the record must outlive the result.
std::string_view polled_status(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  const auto it = reply.find("status");
  if (it == reply.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace qm::cli
