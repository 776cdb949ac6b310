#include "cli/commands/sbx/exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands/sbx/common.hpp"
#include "cli/commands/sbx/sandbox.hpp"
#include "cli/commands/sbx/values.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/value_parsers.hpp"
#include "support/json.hpp"
#include "support/terminal.hpp"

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

using support::JsonReader;
using support::JsonResult;

// Reads and drops a value, with the reader's own errors.
JsonResult<void> skip(JsonReader& r) {
  auto v = r.read_value<nlohmann::json>();
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

// A string at the reader's place (its opening quote next). Most strings hold neither escapes
// nor control characters: those are taken as one slice of the text, the rest go through the
// reader, which also reports the errors. The result views `text` or, for a string that the
// reader decoded, `storage`.
JsonResult<std::string_view> read_string_at(JsonReader& r, std::string_view text,
                                            std::string& storage) {
  const std::size_t start = r.index() + 1;
  for (std::size_t i = start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      while (r.index() <= i) r.eat();
      return text.substr(start, i - start);
    }
    if (c == '\\' || c < 0x20) break;
  }
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  storage = std::move(*s);
  return std::string_view(storage);
}

JsonResult<std::optional<std::string_view>> string_value(JsonReader& r, std::string_view text,
                                                         std::string& storage) {
  if (r.peek_ws() != '"') {
    if (auto k = skip(r); !k) return std::unexpected(std::move(k.error()));
    return std::optional<std::string_view>{};
  }
  auto s = read_string_at(r, text, storage);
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

// What a member of interest means; `str` is its value when that is a string, `num` when it
// is an integer that fits (other values are neither).
void apply_member(std::string_view key, std::optional<std::string_view> str,
                  std::optional<std::int64_t> num, EventMembers& m) {
  static constexpr std::string_view kMarks[] = {"type", "event", "kind"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (key == kMarks[i]) {
      m.keepalive[i] = str && is_keepalive_text(*str);
      return;
    }
  }
  if (key == "line") {
    m.line = str;
  } else if (key == "stream") {
    m.to_stderr = str && *str == "stderr";
  } else if (key == "exit_code") {
    m.exit_code = num;
  } else if (key == "signal") {
    m.signal = num;
  }
}

bool is_member_of_interest(std::string_view key) {
  return key == "type" || key == "event" || key == "kind" || key == "line" || key == "stream" ||
         key == "exit_code" || key == "signal";
}

JsonResult<void> read_member(JsonReader& r, std::string_view text, std::string_view key,
                             EventMembers& m, std::string& line_storage) {
  if (key == "exit_code" || key == "signal") {
    auto v = int64_value(r);
    if (!v) return std::unexpected(std::move(v.error()));
    apply_member(key, std::nullopt, *v, m);
    return {};
  }
  if (!is_member_of_interest(key)) return skip(r);
  std::string scratch;
  auto v = string_value(r, text, key == "line" ? line_storage : scratch);
  if (!v) return std::unexpected(std::move(v.error()));
  apply_member(key, *v, std::nullopt, m);
  return {};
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

// The common case read without the general reader: one flat object whose members are
// strings without escapes or control characters and small integers. Anything else (other
// values, escapes, malformed text) gives none, and the general reader decides, with its
// own errors.
std::optional<ExecEvent> read_plain_event(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto skip_ws = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // A string at `i` (its quote next) taken as one slice. `ascii` is cleared by a byte that
  // the general reader would check as UTF-8 in a value that it skips.
  bool ascii = true;
  const auto plain_string = [&]() -> std::optional<std::string_view> {
    if (i >= n || text[i] != '"') return std::nullopt;
    const void* quote = std::memchr(text.data() + i + 1, '"', n - i - 1);
    if (quote == nullptr) return std::nullopt;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    // One pass without branches per byte over the slice up to the quote.
    bool special = false, high = false;
    for (std::size_t k = i + 1; k < end; ++k) {
      const auto c = at(k);
      special |= (c == '\\') | (c < 0x20);
      high |= c >= 0x80;
    }
    if (special) return std::nullopt;
    if (high) ascii = false;
    const auto s = text.substr(i + 1, end - i - 1);
    i = end + 1;
    return s;
  };
  // An integer of at most 18 digits, so that it fits without checks; no fraction or
  // exponent, no leading zero, no minus zero.
  const auto small_int = [&]() -> std::optional<std::int64_t> {
    const bool negative = i < n && text[i] == '-';
    std::size_t k = negative ? i + 1 : i;
    const std::size_t first = k;
    const std::size_t limit = std::min(n, first + 19);
    std::int64_t v = 0;
    for (; k < limit; ++k) {
      const unsigned digit = at(k) - '0';
      if (digit > 9) break;
      v = v * 10 + digit;
    }
    const std::size_t digits = k - first;
    if (digits == 0 || digits > 18 || (text[first] == '0' && (digits > 1 || negative))) {
      return std::nullopt;
    }
    if (k < n && (text[k] == '.' || text[k] == 'e' || text[k] == 'E' || text[k] == '-' ||
                  text[k] == '+' || (at(k) >= '0' && at(k) <= '9'))) {
      return std::nullopt;
    }
    i = k;
    return negative ? -v : v;
  };

  skip_ws();
  if (i >= n || text[i] != '{') return std::nullopt;
  ++i;
  EventMembers m;
  skip_ws();
  if (i < n && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip_ws();
      const auto key = plain_string();
      if (!key) return std::nullopt;
      skip_ws();
      if (i >= n || text[i] != ':') return std::nullopt;
      ++i;
      skip_ws();
      if (i >= n) return std::nullopt;
      ++m.count;
      if (text[i] == '"') {
        ascii = true;
        const auto v = plain_string();
        if (!v || (!ascii && !is_member_of_interest(*key))) return std::nullopt;
        apply_member(*key, v, std::nullopt, m);
      } else {
        const auto v = small_int();
        if (!v) return std::nullopt;
        apply_member(*key, std::nullopt, v, m);
      }
      skip_ws();
      if (i >= n) return std::nullopt;
      if (text[i] == '}') {
        ++i;
        break;
      }
      if (text[i] != ',') return std::nullopt;
      ++i;
    }
  }
  skip_ws();
  if (i != n) return std::nullopt;
  return classify(m);
}

JsonResult<ExecEvent> read_event(JsonReader& r, std::string_view text, std::string& line_storage) {
  if (r.peek_ws() != '{') {
    // Arrays, numbers and other values are skipped once they are known to be valid.
    if (auto k = skip(r); !k) return std::unexpected(std::move(k.error()));
    if (auto k = r.end(); !k) return std::unexpected(std::move(k.error()));
    return ExecEvent{};
  }
  if (auto k = r.enter(); !k) return std::unexpected(std::move(k.error()));
  EventMembers m;
  std::string key_storage;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = read_string_at(r, text, key_storage);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto k = r.colon(); !k) return std::unexpected(std::move(k.error()));
    ++m.count;
    if (auto k = read_member(r, text, *key, m, line_storage); !k) {
      return std::unexpected(std::move(k.error()));
    }
  }
  r.leave();
  if (auto k = r.end_map(); !k) return std::unexpected(std::move(k.error()));
  if (auto k = r.end(); !k) return std::unexpected(std::move(k.error()));

  return classify(m);
}

// Standard output in batches; standard error line by line, after what is pending for standard
// output.
class IoExecOutput final : public ExecOutput {
 public:
  explicit IoExecOutput(const Io& io) : io_(io) {}

  std::expected<bool, support::IoError> out_line(std::string_view line) override {
    pending_.append(line);
    pending_.push_back('\n');
    if (pending_.size() >= kBatch) return flush();
    return true;
  }
  std::expected<bool, support::IoError> err_line(std::string_view line) override {
    auto flushed = flush();
    if (!flushed || !*flushed) return flushed;
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    return io_.err.write(text);
  }
  std::expected<bool, support::IoError> flush() override {
    if (pending_.empty()) return true;
    auto written = io_.out.write(pending_);
    pending_.clear();
    return written;
  }

 private:
  static constexpr std::size_t kBatch = 64 * 1024;
  const Io& io_;
  std::string pending_;
};

nlohmann::json timeout_value(double seconds) {
  if (!std::isfinite(seconds)) return nullptr;
  return seconds;
}

bool any_managed_option(const ExecOptions& a) {
  return a.name || a.restart || a.max_restarts || a.initial_backoff_ms || a.max_backoff_ms ||
         a.health_http || a.health_tcp || a.health_initial_delay_ms || a.health_interval_ms ||
         a.health_timeout_ms || a.health_failure_threshold;
}

}  // namespace

std::expected<ExecEvent, support::JsonError> read_exec_event(std::string_view data,
                                                             std::string& storage) {
  if (auto plain = read_plain_event(data)) return *plain;
  JsonReader reader(data, support::JsonParseOptions{128, true});
  auto event = read_event(reader, data, storage);
  if (!event) return std::unexpected(std::move(event.error().error));
  return std::move(*event);
}

std::expected<nlohmann::json, CliError> exec_request_body(const ExecOptions& args) {
  if (args.detach && args.timeout) {
    return std::unexpected(CliError::usage("--timeout cannot be used with --detach"));
  }
  if (!args.detach && any_managed_option(args)) {
    return std::unexpected(CliError::usage(
        "managed process flags require --detach; use plain `qm sbx exec` for blocking output"));
  }
  auto env = parse_env_pairs(args.env);
  if (!env) return std::unexpected(std::move(env.error()));

  nlohmann::json body = nlohmann::json::object();
  body["command"] = args.command;
  if (!args.args.empty()) body["args"] = args.args;
  if (*env) body["env"] = std::move(**env);
  if (args.workdir) body["working_dir"] = *args.workdir;
  if (args.timeout) body["timeout"] = timeout_value(*args.timeout);
  if (args.user) {
    if (trim_unicode_space(*args.user).empty()) {
      return std::unexpected(CliError::usage("--user must not be empty"));
    }
    body["user"] = *args.user;
  }
  return body;
}

std::expected<void, CliError> ExecRelay::write(std::expected<bool, support::IoError> written) {
  if (!written) return std::unexpected(CliError(std::move(written.error())));
  if (!*written) closed_ = true;
  return {};
}

std::expected<void, CliError> ExecRelay::handle_event(const support::SseEvent& ev) {
  // Data that starts and ends with visible ASCII (a JSON object, nearly always) has no white
  // space to trim.
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  const std::string_view data =
      !ev.data.empty() && visible(ev.data.front()) && visible(ev.data.back())
          ? std::string_view(ev.data)
          : trim_unicode_space(ev.data);
  if (data.empty()) return {};
  auto kind = read_exec_event(data, line_storage_);
  if (!kind) return std::unexpected(CliError(std::move(kind.error())));
  switch (kind->kind) {
    case ExecEvent::Kind::Stdout:
      return write(out_.out_line(kind->line));
    case ExecEvent::Kind::Stderr:
      return write(out_.err_line(kind->line));
    case ExecEvent::Kind::Exit:
      recorded_ = kind->status;
      break;
    case ExecEvent::Kind::Skip:
      break;
  }
  return {};
}

support::SseReader::EventSink ExecRelay::sink() {
  return [this](support::SseEvent& ev) {
    if (failure_ || closed_) return;
    if (auto handled = handle_event(ev); !handled) failure_ = std::move(handled.error());
  };
}

std::expected<void, CliError> ExecRelay::take_failure() {
  if (!failure_) return {};
  CliError failure = std::move(*failure_);
  failure_.reset();
  return std::unexpected(std::move(failure));
}

std::expected<void, CliError> ExecRelay::flush_after(std::expected<void, CliError> handled) {
  // What was written before a failure stays written.
  if (!closed_) {
    auto flushed = write(out_.flush());
    if (handled && !flushed) return flushed;
  }
  return handled;
}

std::expected<void, CliError> ExecRelay::feed(std::string_view bytes) {
  auto fed = reader_.feed(bytes, sink());
  if (auto handled = flush_after(take_failure()); !handled) return handled;
  if (!fed) {
    return std::unexpected(
        CliError::other(fmt::format("failed to stream process output: {}", fed.error().text())));
  }
  return {};
}

std::expected<std::int32_t, CliError> ExecRelay::finish() {
  auto fed = reader_.finish(sink());
  if (auto handled = flush_after(take_failure()); !handled) {
    return std::unexpected(std::move(handled.error()));
  }
  if (!fed) {
    return std::unexpected(
        CliError::other(fmt::format("failed to stream process output: {}", fed.error().text())));
  }
  return final_exec_status(recorded_);
}

Command exec_command() {
  using namespace grammar;
  auto u64_opt = [](std::string id, std::string long_name, std::string help) {
    return std::move(option(std::move(id), std::move(long_name), std::move(help))
                         .value_parser(ValueParser::u64()));
  };
  return leaf(
      "exec", "Execute a command in a sandbox", "Exec",
      {
          sandbox_id(),
          required_positional("command", "Command to execute"),
          trailing_args(),
          std::move(option("timeout", "timeout", 't', "Timeout in seconds")
                        .value_parser(ValueParser::f64())),
          option("workdir", "workdir", 'w', "Working directory"),
          repeated(option("env", "env", 'e', "Environment variable (KEY=VALUE)")),
          option("user", "user",
                 "Process user to run as: username, uid, or uid:gid (default: the image's "
                 "configured user)"),
          flag("detach", "detach",
               "Start the process and return immediately instead of streaming output"),
          option("name", "name", "Managed-process name. Requires --detach"),
          std::move(
              option("restart", "restart", "Managed-process restart policy. Requires --detach")
                  .value_parser(enum_parser(ValueEnum<RestartPolicyArg>::values))),
          std::move(option("max_restarts", "max-restarts",
                           "Maximum number of restarts for a managed process. Requires --detach")
                        .value_parser(u32_parser(0))),
          u64_opt("initial_backoff_ms", "initial-backoff-ms",
                  "Initial restart backoff in milliseconds. Requires --detach"),
          u64_opt("max_backoff_ms", "max-backoff-ms",
                  "Maximum restart backoff in milliseconds. Requires --detach"),
          option("health_http", "health-http",
                 "HTTP health check as PORT or PORT:/path. Requires --detach"),
          std::move(option("health_tcp", "health-tcp", "TCP health check port. Requires --detach")
                        .value_parser(port_value())),
          u64_opt("health_initial_delay_ms", "health-initial-delay-ms",
                  "Delay before the first health check in milliseconds. Requires --detach"),
          u64_opt("health_interval_ms", "health-interval-ms",
                  "Health check interval in milliseconds. Requires --detach"),
          u64_opt("health_timeout_ms", "health-timeout-ms",
                  "Per-check health timeout in milliseconds. Requires --detach"),
          std::move(option("health_failure_threshold", "health-failure-threshold",
                           "Consecutive health failures before restart. Requires --detach")
                        .value_parser(u32_parser(0))),
      });
}

std::expected<ExecOptions, std::string> read_exec(Matches& matches) {
  grammar::Reader r(matches);
  ExecOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .command = r.required("command"),
      .args = r.list("args"),
      .timeout = r.optional<double>("timeout"),
      .workdir = r.optional("workdir"),
      .env = r.list("env"),
      .user = r.optional("user"),
      .detach = r.flag("detach"),
      .name = r.optional("name"),
      .restart = r.choice<RestartPolicyArg>("restart"),
      .max_restarts = r.optional<std::uint32_t>("max_restarts"),
      .initial_backoff_ms = r.optional<std::uint64_t>("initial_backoff_ms"),
      .max_backoff_ms = r.optional<std::uint64_t>("max_backoff_ms"),
      .health_http = r.optional("health_http"),
      .health_tcp = r.optional<std::uint16_t>("health_tcp"),
      .health_initial_delay_ms = r.optional<std::uint64_t>("health_initial_delay_ms"),
      .health_interval_ms = r.optional<std::uint64_t>("health_interval_ms"),
      .health_timeout_ms = r.optional<std::uint64_t>("health_timeout_ms"),
      .health_failure_threshold = r.optional<std::uint32_t>("health_failure_threshold"),
  };
  return r.finish(std::move(v));
}

Outcome run_exec(CliContext& context, const ExecOptions& args, const Io& io) {
  // The entry ignores SIGPIPE, so a closed pipe is seen as a failed write and the relay stops.
  auto sandbox = resolve_sandbox(context, args.sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto body = exec_request_body(args);
  if (!body) return std::unexpected(std::move(body.error()));
  if (args.detach) {
    // Detached, supervised processes are not part of this build yet.
    return std::unexpected(not_built("sbx exec --detach"));
  }

  PendingRequest request("POST", sandbox->proxy_url + "/api/v1/processes/run");
  request.header("Content-Type", "application/json");
  request.header("Accept", "text/event-stream");
  request.request.body = json_text(*body);
  apply_sandbox_routing(request, *sandbox);
  auto response = send_checked(*client, std::move(request), "failed to run process");
  if (!response) return std::unexpected(std::move(response.error()));

  IoExecOutput output(io);
  ExecRelay relay(output);
  std::optional<CliError> failure;
  auto read = response->read_each([&](std::string_view piece) {
    auto fed = relay.feed(piece);
    if (!fed) failure = std::move(fed.error());
    return !failure && !relay.output_closed();
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (relay.output_closed()) return std::unexpected(CliError::exit_code(128 + SIGPIPE));
  if (!read) {
    return std::unexpected(CliError::other(
        fmt::format("failed to stream process output: Transport error: {}", read.error().text())));
  }
  auto status = relay.finish();
  if (!status) return std::unexpected(std::move(status.error()));
  if (relay.output_closed()) return std::unexpected(CliError::exit_code(128 + SIGPIPE));
  if (*status != 0) return std::unexpected(CliError::exit_code(*status));
  return {};
}

}  // namespace qm::cli::sbx
