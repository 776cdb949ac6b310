/*
 * Polls one sandbox until it reports a wanted status, and turns the record of a terminated one
 * into a single line of error text. The wait loop passes each successful reply to `polled_status`;
 * on "terminated" it builds its error with `terminated_wait_message`, which prefers the text of
 * `render_error_details` and falls back to the termination reason. Only the wait uses the network,
 * the clock and the spinner. The functions below it depend on nothing but their arguments.
 */
#include "cli/commands/sbx/shared/wait.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "cli/commands/sbx/shared/common.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "support/clock.hpp"
#include "support/json/json.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli {

namespace {

// Compact JSON text whose floating-point numbers are written as everywhere else in the
// program: nlohmann's own dump would give 1e+20 for 1e20.
std::string compact_json(const nlohmann::json& value) {
  // Containers are walked by hand so that a float at any depth reaches `format_json_float`; one
  // `dump` of the whole container would format the nested floats itself.
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return support::format_json_float(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& item : value) {
        // An item renders to at least one character, so a length above 1 means something already
        // follows the bracket: [1,2] gets its comma before the 2 only.
        if (out.size() > 1) out += ',';
        out += compact_json(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : value.items()) {
        if (out.size() > 1) out += ',';
        // The key goes through `dump` to gain its quotes and the escapes JSON needs.
        out += nlohmann::json(key).dump();
        out += ':';
        out += compact_json(item);
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

}  // namespace

std::unique_ptr<support::Spinner> spinner(const Io& io, std::string message) {
  // Shown for a terminal user only; it is not drawn into a redirected standard error.
  return support::start_spinner(std::move(message), io.stdout_terminal && io.stderr_terminal,
                                io.progress_sink());
}

std::expected<void, CliError> wait_for_sandbox_status(const CliContext& context, const Io& io,
                                                      std::string_view sandbox_id,
                                                      std::string_view wanted,
                                                      std::chrono::seconds limit,
                                                      std::string_view message) {
  // Client, path and URL are settled before the spinner starts, so an error in any of them returns
  // with nothing on screen to clear.
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(sandbox_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  if (!url) return std::unexpected(std::move(url.error()));

  auto progress = spinner(io, fmt::format("{}...", message));
  auto& clock = support::default_clock();
  const auto deadline = clock.deadline_after(limit);
  for (;;) {
    // The limit is tested only here, before a request. A slow reply or the sleep can therefore
    // carry the wait past it, and a reply to a request begun in time still counts.
    if (clock.is_past(deadline)) {
      progress->finish_and_clear();
      return std::unexpected(CliError::other(fmt::format("Sandbox {} did not reach '{}' within {}s",
                                                         sandbox_id, wanted, limit.count())));
    }
    auto response = client->send(support::Request("GET", *url));
    // A failed send ends the wait at once, while a reply outside 200..299 is passed over and the
    // sandbox is polled again.
    if (!response) return std::unexpected(CliError(std::move(response.error())));
    if (response->status() >= 200 && response->status() <= 299) {
      auto reply = read_json_body(*response);
      if (!reply) return std::unexpected(std::move(reply.error()));
      // `status` is a view into `reply`, so it must not be used after this block ends.
      const auto status = polled_status(*reply);
      if (status == wanted) {
        progress->finish_and_clear();
        return {};
      }
      // Tested after `wanted`, so a wait for "terminated" itself succeeds instead of failing here.
      if (status == "terminated") {
        progress->finish_and_clear();
        return std::unexpected(CliError::other(terminated_wait_message(*reply, wanted)));
      }
    }
    clock.sleep_for(std::chrono::seconds(1));
  }
}

// Calls itself for array items and joins what they give: ["a", " ", {"detail": "b"}] becomes "a;
// b", the blank item being dropped. An empty result means there is nothing to show, which lets
// `terminated_wait_message` try the termination reason.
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
      // For [] or [null, ""] no item gave text; the array's own JSON is returned, so the caller
      // still counts it as a detail.
      if (parts.empty()) return compact_json(value);
      return fmt::format("{}", fmt::join(parts, "; "));
    }
    case nlohmann::json::value_t::object: {
      // The order is the priority, and blank or non-string members are skipped: {"message": " ",
      // "error": "x"} gives "x". Nested objects are not searched.
      for (const char* key : {"message", "detail", "error", "reason"}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) continue;
        const auto t = trim_unicode_space(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
      }
      return compact_json(value);
    }
    default:
      return compact_json(value);
  }
}

std::string terminated_wait_message(const nlohmann::json& reply, std::string_view wanted) {
  std::optional<std::string> detail;
  if (reply.is_object()) {
    if (const auto it = reply.find("error_details"); it != reply.end()) {
      detail = render_error_details(*it);
    }
    // The reason counts only when the details gave nothing, as when the member is missing, null or
    // a blank string.
    if (!detail) {
      const auto reason = reply.find("termination_reason");
      if (reason != reply.end() && reason->is_string()) {
        const auto& text = reason->get_ref<const std::string&>();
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

// The view points into `reply`, which must outlive it. A record without a text status gives the
// empty view, which the wait treats as not there yet.
std::string_view polled_status(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  const auto it = reply.find("status");
  if (it == reply.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace qm::cli
