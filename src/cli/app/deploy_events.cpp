/*
 * Turns one line of the deploy program's output into the text a user sees. The line is parsed as
 * JSON and its "type" member picks a branch, which reads its other members through small helpers
 * that treat a member of the wrong type like a missing one. An incomplete event thus still gives
 * text, with a fallback in the gap. Nothing is remembered between lines, so events may come in any
 * order.
 */
#include "cli/app/deploy_events.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "support/json/json_reply.hpp"

namespace qm::cli::app {

namespace {

using nlohmann::json;

// A member read as text; missing or not a string counts as absent.
const std::string* text_member(const json& event, const char* name) {
  // The pointer returned leads into `event` itself and holds only while that object lives
  // unchanged.
  auto it = event.find(name);
  if (it == event.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Copies the text, so the result may outlive `event`. The fallback stands in for an absent member
// only: one that is present but empty stays empty.
std::string text_or(const json& event, const char* name, std::string_view fallback) {
  const std::string* s = text_member(event, name);
  return s ? *s : std::string(fallback);
}

// Brings its own line breaks at both ends, so callers append it straight after a finished line;
// without a traceback it adds nothing.
std::string traceback_block(const json& event) {
  const std::string* tb = text_member(event, "traceback");
  if (!tb || tb->empty()) return "";
  return fmt::format("\nPython traceback:\n{}\n", *tb);
}

}  // namespace

std::string render_deploy_line(std::string_view line) {
  const std::string echo = fmt::format("{}\n", line);
  // The `false` turns exceptions off: text that is no JSON comes back as a discarded value, caught
  // on the next line.
  const json event = json::parse(line, nullptr, false);
  // Valid JSON that is no object, such as `42` or `[1]`, has no members to look up and is echoed
  // as well.
  if (event.is_discarded() || !event.is_object()) return echo;
  const std::string* type = text_member(event, "type");
  if (!type) return echo;
  const std::string& t = *type;

  if (t == "status") return fmt::format("⚙️  {}\n", text_or(event, "message", ""));
  if (t == "build_start")
    return fmt::format("📦 Building `{}` image...\n", text_or(event, "image", "unknown"));
  if (t == "build_log") {
    const std::string* m = text_member(event, "message");
    // An empty message writes nothing at all, not a blank line.
    return m && !m->empty() ? fmt::format("{}\n", *m) : std::string();
  }
  if (t == "build_done") return "\n✅ All images built successfully\n";
  if (t == "build_failed") {
    return fmt::format("❌ Image '{}' build failed: {}\n", text_or(event, "image", "unknown"),
                       text_or(event, "error", "unknown error")) +
           traceback_block(event);
  }
  if (t == "deployed") {
    std::string out = fmt::format("🚀 Application `{}` deployed successfully\n",
                                  text_or(event, "application", ""));
    if (const std::string* curl = text_member(event, "curl_command")) {
      out +=
          fmt::format("\n💡 To invoke it, you can use the following cURL command:\n\n{}\n", *curl);
    }
    return out;
  }
  if (t == "done") {
    return fmt::format(
        "\n📚 Visit our documentation if you need more information about invoking applications: "
        "{}\n\n",
        text_or(event, "doc_url", ""));
  }
  if (t == "error") {
    std::string out = fmt::format("Error: {}\n", text_or(event, "message", "unknown error"));
    // Details stand between the message and the traceback, and are left out when empty.
    if (const std::string* d = text_member(event, "details"); d && !d->empty())
      out += fmt::format("{}\n", *d);
    return out + traceback_block(event);
  }
  if (t == "validation") {
    const std::string severity = text_or(event, "severity", "info");
    const std::string message = text_or(event, "message", "");
    const std::string location = text_or(event, "location", "");
    if (severity == "error") return fmt::format("‼️  Error: {}\n{}\n", location, message);
    if (severity == "warning") return fmt::format("⚠️  Warning: {}\n{}\n", location, message);
    // Any severity other than the two above, known or not, is shown in the information form.
    return fmt::format("ℹ️  {}\n{}\n", location, message);
  }
  if (t == "validation_failed") return "‼️  Deployment aborted due to validation errors\n";
  if (t == "missing_secrets") {
    // A list of names wins over a bare count, being more use to the reader: A and B are shown as
    // "A, B".
    if (auto names = event.find("names"); names != event.end() && names->is_array()) {
      const std::string list = fmt::format("{}", fmt::join(support::string_items(&*names), ", "));
      return fmt::format(
          "⚠️  Your Quillmarsh project has missing secrets: {}. Application invocations may "
          "fail "
          "until these "
          "secrets are set.\n",
          list);
    }
    // The parser stores a whole number without a sign as unsigned, so 3 passes while -1 and 2.5 do
    // not.
    if (auto count = event.find("count"); count != event.end() && count->is_number_unsigned()) {
      return fmt::format(
          "⚠️  Your Quillmarsh project is missing {} secret(s). Application invocations may "
          "fail "
          "until these "
          "secrets are set.\n",
          count->get<std::uint64_t>());
    }
    // With neither names nor a count there is nothing to tell, so the raw event is not echoed
    // either.
    return "";
  }
  // A type not handled above is shown raw rather than lost.
  return echo;
}

}  // namespace qm::cli::app
