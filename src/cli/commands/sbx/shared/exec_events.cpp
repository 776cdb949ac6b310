#include "cli/commands/sbx/shared/exec_events.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/commands/sbx/shared/exec_usual_event.hpp"
#include "support/json/json.hpp"
#include "support/json/json_cursor.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx {

namespace {

std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

bool is_keepalive_text(std::string_view s) {
  return s == "heartbeat" || s == "keepalive";
}

// What the members of interest held; a later member of the same name replaces an earlier
// one, as in a parsed object.
struct EventMembers {
  std::size_t count = 0;
  bool keepalive[3] = {false, false, false};  // type, event, kind
  std::optional<std::string_view> line;
  bool to_stderr = false;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
};

enum class Member { Type, Event, Kind, Line, Stream, ExitCode, Signal, Other };

Member member_of(std::string_view key) {
  switch (key.size()) {
    case 4:
      if (key == "type") return Member::Type;
      if (key == "kind") return Member::Kind;
      if (key == "line") return Member::Line;
      break;
    case 5:
      if (key == "event") return Member::Event;
      break;
    case 6:
      if (key == "stream") return Member::Stream;
      if (key == "signal") return Member::Signal;
      break;
    case 9:
      if (key == "exit_code") return Member::ExitCode;
      break;
    default:
      break;
  }
  return Member::Other;
}

// What a member of interest means; `str` is its value when that is a string, `num` when it
// is an integer that fits (other values are neither).
void apply_member(Member member, std::optional<std::string_view> str,
                  std::optional<std::int64_t> num, EventMembers& m) {
  switch (member) {
    case Member::Type:
    case Member::Event:
    case Member::Kind:
      m.keepalive[static_cast<int>(member)] = str && is_keepalive_text(*str);
      break;
    case Member::Line:
      m.line = str;
      break;
    case Member::Stream:
      m.to_stderr = str && *str == "stderr";
      break;
    case Member::ExitCode:
      m.exit_code = num;
      break;
    case Member::Signal:
      m.signal = num;
      break;
    case Member::Other:
      break;
  }
}

ExecEvent classify(const EventMembers& m) {
  if (m.count == 0 || m.keepalive[0] || m.keepalive[1] || m.keepalive[2]) return ExecEvent{};
  // A line is never an exit, even when it carries a code.
  if (m.line) {
    return ExecEvent{m.to_stderr ? ExecEvent::Kind::Stderr : ExecEvent::Kind::Stdout, *m.line, 0};
  }
  if (m.exit_code) {
    std::int32_t status = low32(*m.exit_code);
    // The operating system keeps only part of a status: a failed command whose low bits are
    // zero must still not end as a success.
    if (*m.exit_code != 0 && status == 0) status = 1;
    return ExecEvent{ExecEvent::Kind::Exit, {}, status};
  }
  if (m.signal) {
    auto status = static_cast<std::int32_t>(128u + static_cast<std::uint32_t>(low32(*m.signal)));
    // A process ended by a signal failed, whatever number the signal carries.
    if (status == 0) status = 1;
    return ExecEvent{ExecEvent::Kind::Exit, {}, status};
  }
  return ExecEvent{};
}

// ---------------------------------------------------------------------------------------------
// The fast reader: flat objects whose values are strings, integers of up to 18 digits or
// literals, on the fast cursor. Anything else (nested values, floats, larger numbers,
// malformed text) gives none, and the general reader below decides, with its own errors.

// Reads `text`, known to be valid UTF-8.
std::optional<ExecEvent> read_fast(std::string_view text, std::string& line_storage) {
  support::JsonCursor c(text, /*checked_utf8=*/true);
  std::string scratch;  // other strings with escapes
  EventMembers m;
  const auto member = [&](std::string_view key) {
    ++m.count;
    const Member which = member_of(key);
    if (c.at('"')) {
      // The line may outlive this call, so a decoded one goes to the caller's storage.
      std::string_view s;
      bool is_decoded = false;
      if (!c.string(s, which == Member::Line ? line_storage : scratch, is_decoded)) return false;
      apply_member(which, s, std::nullopt, m);
      return true;
    }
    if (c.at('-') || (c.pos() != c.end() && *c.pos() >= '0' && *c.pos() <= '9')) {
      const auto v = c.small_integer();
      if (!v) return false;
      apply_member(which, std::nullopt, v, m);
      return true;
    }
    if (c.literal("null") || c.literal("true") || c.literal("false")) {
      apply_member(which, std::nullopt, std::nullopt, m);
      return true;
    }
    return false;
  };
  c.ws();
  if (!c.at('{') || !c.members(member) || !c.finish()) return std::nullopt;
  return classify(m);
}

// ---------------------------------------------------------------------------------------------
// The general reader, for every other text: the strict reader's results and errors.

using support::JsonReader;
using support::JsonResult;

// Reads and drops a value, with the reader's own errors.
JsonResult<void> skip(JsonReader& r) {
  auto v = r.read_value<nlohmann::json>();
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

JsonResult<std::string_view> read_string_into(JsonReader& r, std::string& storage) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  storage = std::move(*s);
  return std::string_view(storage);
}

JsonResult<std::optional<std::string_view>> string_value(JsonReader& r, std::string& storage) {
  if (r.peek_ws() != '"') {
    if (auto k = skip(r); !k) return std::unexpected(std::move(k.error()));
    return std::optional<std::string_view>{};
  }
  auto s = read_string_into(r, storage);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string_view>{*s};
}

// An integer that fits a signed 64-bit value; null, floats and larger numbers are absent.
JsonResult<std::optional<std::int64_t>> int64_value(JsonReader& r) {
  const auto c = r.peek_ws();
  if (c != '-' && !(c && *c >= '0' && *c <= '9')) {
    if (auto k = skip(r); !k) return std::unexpected(std::move(k.error()));
    return std::optional<std::int64_t>{};
  }
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->kind == support::JsonNumber::Kind::Signed) return std::optional<std::int64_t>{n->i};
  if (n->kind == support::JsonNumber::Kind::Unsigned && n->u <= INT64_MAX) {
    return std::optional<std::int64_t>{static_cast<std::int64_t>(n->u)};
  }
  return std::optional<std::int64_t>{};
}

JsonResult<void> read_member(JsonReader& r, Member which, EventMembers& m,
                             std::string& line_storage) {
  if (which == Member::ExitCode || which == Member::Signal) {
    auto v = int64_value(r);
    if (!v) return std::unexpected(std::move(v.error()));
    apply_member(which, std::nullopt, *v, m);
    return {};
  }
  if (which == Member::Other) return skip(r);
  std::string scratch;
  auto v = string_value(r, which == Member::Line ? line_storage : scratch);
  if (!v) return std::unexpected(std::move(v.error()));
  apply_member(which, *v, std::nullopt, m);
  return {};
}

JsonResult<ExecEvent> read_event(JsonReader& r, std::string& line_storage) {
  if (r.peek_ws() != '{') {
    // Arrays, numbers and other values are skipped once they are known to be valid.
    if (auto k = skip(r); !k) return std::unexpected(std::move(k.error()));
    if (auto k = r.end(); !k) return std::unexpected(std::move(k.error()));
    return ExecEvent{};
  }
  if (auto k = r.enter(); !k) return std::unexpected(std::move(k.error()));
  EventMembers m;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto k = r.colon(); !k) return std::unexpected(std::move(k.error()));
    ++m.count;
    if (auto k = read_member(r, member_of(*key), m, line_storage); !k) {
      return std::unexpected(std::move(k.error()));
    }
  }
  r.leave();
  if (auto k = r.end_map(); !k) return std::unexpected(std::move(k.error()));
  if (auto k = r.end(); !k) return std::unexpected(std::move(k.error()));

  return classify(m);
}

}  // namespace

std::expected<ExecEvent, support::JsonError> read_exec_event(std::string_view data,
                                                             std::string& storage, Utf8 utf8) {
  std::optional<UsualEvent> usual;
  const char* const end = data.data() + data.size();
  storage.resize_and_overwrite(data.size(), [&](char* buf, std::size_t) {
    usual = read_usual_event(data.data(), end, buf);
    return usual ? static_cast<std::size_t>(usual->line_end - buf) : 0;
  });
  if (usual && usual->next == end) return ExecEvent{usual->kind, storage, 0};
  // The fast reader expects valid UTF-8.
  if (utf8 == Utf8::Checked || support::is_valid_utf8(data)) {
    if (auto event = read_fast(data, storage)) return *event;
  }
  JsonReader reader(data, support::JsonParseOptions{.allow_duplicate_keys = true});
  auto event = read_event(reader, storage);
  if (!event) return std::unexpected(std::move(event.error().error));
  return std::move(*event);
}

}  // namespace qm::cli::sbx
