/*
 * Runs a command in a sandbox and relays its output as it arrives. `run_exec` turns the options
 * into a request body and either starts a detached process or posts the body and reads an event
 * stream. Each piece of the stream goes to `ExecRelay::feed`, which tries a fast path for ordinary
 * output events and leaves the rest to the general event reader. Both paths share one batch of
 * pending stdout, a flag for closed output and the first failure. `finish` must follow the last
 * piece, and gives the exit status of the command.
 */
#include "cli/commands/sbx/exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands/sbx/shared/common.hpp"
#include "cli/commands/sbx/shared/exec_detach.hpp"
#include "cli/commands/sbx/shared/exec_usual_event.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_spec.hpp"
#include "cli/commands/sbx/shared/values.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/value_parsers.hpp"
#include "support/json/json.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli::sbx {

namespace {

// Connects the relay to the command's own output streams. It keeps a reference, so the `Io` must
// outlive it. The boolean of each write is passed through, and the relay takes false to mean that
// the output was closed.
class IoExecOutput final : public ExecOutput {
 public:
  explicit IoExecOutput(const Io& io) : io_(io) {}

  std::expected<bool, support::IoError> out_lines(std::string_view lines) override {
    return io_.out.write(lines);
  }
  std::expected<bool, support::IoError> err_line(std::string_view line) override {
    std::string text;
    // The line and its line break go out in a single write, so nothing can come between them.
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    return io_.err.write(text);
  }

 private:
  const Io& io_;
};

// Tests whether an option was given, not its value, so `--max-restarts 0` counts. A new option for
// managed processes has to be added here, or it would be accepted without `--detach`.
bool any_managed_option(const ExecOptions& a) {
  return a.name || a.restart || a.max_restarts || a.initial_backoff_ms || a.max_backoff_ms ||
         a.health_http || a.health_tcp || a.health_initial_delay_ms || a.health_interval_ms ||
         a.health_timeout_ms || a.health_failure_threshold;
}

}  // namespace

std::expected<void, CliError> check_exec_timeout(std::optional<double> seconds) {
  // NaN and infinity would be sent as null, which is no time-out at all.
  if (seconds && !std::isfinite(*seconds)) {
    return std::unexpected(CliError::usage("--timeout must be a finite number of seconds"));
  }
  return {};
}

// Checks the option combinations first and then builds the fields common to both ways of running.
// The fields of a managed process are added by `run_exec` afterwards. Options not given leave
// their key out.
std::expected<nlohmann::json, CliError> exec_request_body(const ExecOptions& args) {
  if (args.detach && args.timeout) {
    return std::unexpected(CliError::usage("--timeout cannot be used with --detach"));
  }
  if (!args.detach && any_managed_option(args)) {
    return std::unexpected(CliError::usage(
        "managed process flags require --detach; use plain `qm sbx exec` for blocking output"));
  }
  if (auto ok = check_exec_timeout(args.timeout); !ok)
    return std::unexpected(std::move(ok.error()));
  auto env = parse_env_pairs(args.env);
  if (!env) return std::unexpected(std::move(env.error()));

  nlohmann::json body = nlohmann::json::object();
  body["command"] = args.command;
  if (!args.args.empty()) body["args"] = args.args;
  // `env` has two layers: the outer one held the parsing error, ruled out above, and the inner one
  // is empty when there is nothing to send.
  if (*env) body["env"] = std::move(**env);
  if (args.workdir) body["working_dir"] = *args.workdir;
  if (args.timeout) body["timeout"] = *args.timeout;
  if (args.user) {
    // Trimming serves the test only: a name made of spaces is refused, while any other is sent
    // exactly as typed.
    if (trim_unicode_space(*args.user).empty()) {
      return std::unexpected(CliError::usage("--user must not be empty"));
    }
    body["user"] = *args.user;
  }
  return body;
}

// Sorts the result of a write into two cases. An I/O error comes back as a failure. A closed
// output comes back as success with `closed_` set, so callers that go on writing must look at that
// flag as well.
std::expected<void, CliError> ExecRelay::write(std::expected<bool, support::IoError> written) {
  if (!written) return std::unexpected(CliError(std::move(written.error())));
  if (!*written) closed_ = true;
  return {};
}

// Returns the start of the free space, with room for at least `n` bytes, and leaves `batch_size_`
// to the caller. Growing moves the batch, so pointers from an earlier call are then invalid.
char* ExecRelay::batch_room(std::size_t n) {
  if (batch_capacity_ - batch_size_ < n) {
    // At least doubles, so that many short lines cause few copies. With 10 bytes used of 16 and 20
    // more wanted, the new capacity is the larger of 30 and 32.
    const std::size_t capacity = std::max(batch_size_ + n, 2 * batch_capacity_);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (batch_size_ != 0) std::memcpy(grown.get(), batch_.get(), batch_size_);
    batch_ = std::move(grown);
    batch_capacity_ = capacity;
  }
  return batch_.get() + batch_size_;
}

std::expected<void, CliError> ExecRelay::write_batch() {
  if (batch_size_ == 0) return {};
  auto written = write(out_.out_lines(std::string_view(batch_.get(), batch_size_)));
  // Cleared even when the write failed, so the same bytes are not written a second time. The
  // storage is kept for the next batch.
  batch_size_ = 0;
  return written;
}

// Turns the result of a write into the yes or no that the event loop needs, and keeps the error in
// `failure_` for `take_failure`.
bool ExecRelay::go_on(std::expected<void, CliError> done) {
  if (!done) failure_ = std::move(done.error());
  return !stopped();
}

// The line waits in the batch with its line break added. It is written when the batch reaches
// `kBatch`, before an error line, or at the end of the current piece.
std::expected<void, CliError> ExecRelay::out_line(std::string_view line) {
  char* w = batch_room(line.size() + 1);
  std::memcpy(w, line.data(), line.size());
  w[line.size()] = '\n';
  batch_size_ += line.size() + 1;
  if (batch_size_ >= kBatch) return write_batch();
  return {};
}

std::expected<void, CliError> ExecRelay::err_line(std::string_view line) {
  // Pending stdout goes first, so that the two streams appear in the order in which the sandbox
  // sent them. If that write fails or finds the output closed, the error line is dropped.
  auto flushed = write_batch();
  if (!flushed || closed_) return flushed;
  return write(out_.err_line(line));
}

std::expected<void, CliError> ExecRelay::handle_event(const support::SseEventView& ev) {
  // Data that starts and ends with visible ASCII (a JSON object, nearly always) has no white
  // space to trim.
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  const std::string_view data =
      !ev.data.empty() && visible(ev.data.front()) && visible(ev.data.back())
          ? ev.data
          : trim_unicode_space(ev.data);
  if (data.empty()) return {};
  // The event-stream reader has checked every line as UTF-8.
  auto kind = read_exec_event(data, line_storage_, Utf8::Checked);
  if (!kind) return std::unexpected(CliError(std::move(kind.error())));
  switch (kind->kind) {
    case ExecEvent::Kind::Stdout:
      return out_line(kind->line);
    case ExecEvent::Kind::Stderr:
      return err_line(kind->line);
    case ExecEvent::Kind::Exit:
      // Only remembered here, because output may still be waiting in the batch. `finish` turns it
      // into the final status.
      recorded_ = kind->status;
      break;
    case ExecEvent::Kind::Skip:
      break;
  }
  return {};
}

// The fast path: reads ordinary output events from the front of `bytes` and returns how many bytes
// it used. It stops at the first event that has another form, which `feed` then hands to the
// general reader. During the loop `w` stands for the end of the batch, and `batch_size_` is
// brought up to date only before a write and at the end.
std::size_t ExecRelay::relay_usual(std::string_view bytes) {
  // No event writes more than its own size: its line is decoded straight into the batch.
  char* const base = batch_room(bytes.size()) - batch_size_;
  char* w = base + batch_size_;
  // The event just read, field by field: a copy of the whole would be read back from memory
  // before its parts have all been written there.
  ExecEvent::Kind kind{};
  char* line_end = nullptr;
  // Inline, so that the loop over a piece is compiled as one.
  const auto value = [&](const char* p, const char* end) __attribute__((always_inline))
                         ->const char* {
    // Decodes at `w` without moving it. An event given up halfway therefore leaves nothing in the
    // batch, as the next line simply overwrites it.
    const auto read = read_usual_event(p, end, w);
    if (!read) return nullptr;
    kind = read->kind;
    line_end = read->line_end;
    return read->next;
  };
  const auto accept = [&]() __attribute__((always_inline)) {
    if (kind == ExecEvent::Kind::Stdout) {
      *line_end = '\n';
      w = line_end + 1;
      if (static_cast<std::size_t>(w - base) < kBatch) return true;
      // `write_batch` goes by the member, so the size must be stored before the call. Afterwards
      // the batch is empty and `w` returns to its start.
      batch_size_ = static_cast<std::size_t>(w - base);
      w = base;
      return go_on(write_batch());
    }
    // The line lies past the lines before it, so it stays put while they are written.
    const std::string_view line(w, line_end);
    // Counts only the lines before this one, so the error line is not written to stdout with them.
    batch_size_ = static_cast<std::size_t>(w - base);
    w = base;
    return go_on(err_line(line));
  };
  const std::size_t read = reader_.read_data_events(bytes, value, accept);
  // Lines still pending stay in the batch for the caller to flush. Right after a write `w` equals
  // `base`, and the size is 0.
  batch_size_ = static_cast<std::size_t>(w - base);
  return read;
}

// The general reader calls this for each event. After a stop, events are dropped without being
// handled, so the first failure is the one kept. The function refers to this relay and must not
// outlive it.
support::SseReader::EventViewSink ExecRelay::sink() {
  return [this](const support::SseEventView& ev) {
    if (stopped()) return;
    if (auto handled = handle_event(ev); !handled) failure_ = std::move(handled.error());
  };
}

// Hands the failure over and clears it, so it is reported once.
std::expected<void, CliError> ExecRelay::take_failure() {
  if (!failure_) return {};
  CliError failure = std::move(*failure_);
  failure_.reset();
  return std::unexpected(std::move(failure));
}

// Writes what is pending even after a failure, but the earlier failure wins over one from this
// write.
std::expected<void, CliError> ExecRelay::flush_after(std::expected<void, CliError> handled) {
  // What was written before a failure stays written.
  if (!closed_) {
    auto flushed = write_batch();
    if (handled && !flushed) return flushed;
  }
  return handled;
}

namespace {

// The event-stream format ends a line with a line feed, a carriage return or both, so either
// character counts.
bool has_line_end(std::string_view bytes) {
  return std::memchr(bytes.data(), '\n', bytes.size()) != nullptr ||
         std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
}

}  // namespace

// Continues an event whose first line was cut at the end of the previous piece. It either holds
// more bytes, relays the completed event by the fast path, or gives the held bytes to the reader.
// In the last case `bytes` is unchanged, and `feed` goes on with it.
std::expected<void, support::SseError> ExecRelay::resume_cut(
    std::string_view& bytes, const support::SseReader::EventViewSink& handle) {
  // Remembered so that the bytes added below for a trial can be taken off again.
  const std::size_t held = cut_.size();
  if (!stopped()) {
    const auto end = bytes.find("\n\n");
    if (end == std::string_view::npos) {
      // Still within the first line and short enough: keep the whole piece and wait for the next
      // one.
      if (!has_line_end(bytes) && held + bytes.size() <= kMaxCut) {
        cut_.append(bytes);
        bytes = {};
        return {};
      }
    } else {
      cut_.append(bytes.substr(0, end + 2));
      // Up to the first blank line there is one event, read whole or not at all.
      if (relay_usual(cut_) == cut_.size()) {
        bytes.remove_prefix(end + 2);
        cut_.clear();
        return {};
      }
    }
  }
  // Anything else: the reader reads what was held, as if it had read it with the last piece.
  cut_.resize(held);
  auto fed = reader_.feed_views(cut_, handle);
  cut_.clear();
  return fed;
}

// Each round takes ordinary events in bulk, then at most one other event through the reader, and
// tries the fast path again. The reader thus sees only what the fast path leaves.
std::expected<void, CliError> ExecRelay::feed(std::string_view bytes) {
  const auto handle = sink();
  std::expected<void, support::SseError> fed;
  if (!cut_.empty()) fed = resume_cut(bytes, handle);
  while (fed && !bytes.empty()) {
    if (stopped()) {
      // After a stop the rest of the piece is still parsed, but `sink` drops its events.
      fed = reader_.feed_views(bytes, handle);
      break;
    }
    bytes.remove_prefix(relay_usual(bytes));
    if (bytes.empty() || stopped()) continue;
    // An event cut inside its first line by the end of the piece waits for the next.
    if (bytes.size() <= kMaxCut && reader_.between_events() && !has_line_end(bytes)) {
      cut_.assign(bytes);
      break;
    }
    // Anything else goes through the reader, one event at a time.
    auto read = reader_.feed_event(bytes, handle);
    if (!read) {
      fed = std::unexpected(std::move(read.error()));
      break;
    }
    bytes.remove_prefix(*read);
  }
  // Flushing at the end of each piece shows output promptly instead of when the batch is full. A
  // failure to write is reported before a fault in the stream.
  if (auto handled = flush_after(take_failure()); !handled) return handled;
  if (!fed) {
    return std::unexpected(
        CliError::other(fmt::format("failed to stream process output: {}", fed.error().text())));
  }
  return {};
}

std::expected<std::int32_t, CliError> ExecRelay::finish() {
  // An unfinished line, which the reader would drop.
  cut_.clear();
  auto fed = reader_.finish();
  if (auto handled = flush_after(take_failure()); !handled) {
    return std::unexpected(std::move(handled.error()));
  }
  if (!fed) {
    return std::unexpected(
        CliError::other(fmt::format("failed to stream process output: {}", fed.error().text())));
  }
  // `recorded_` is passed on even if no exit event came, and `final_exec_status` decides what that
  // means.
  return final_exec_status(recorded_);
}

// The IDs given here are the ones `read_exec` looks up. The rule "Requires --detach" stands only
// in the help texts; `exec_request_body` enforces it.
Command exec_command() {
  using namespace grammar;
  auto u64_opt = [](std::string id, std::string long_name, std::string help) {
    return std::move(option(std::move(id), std::move(long_name), std::move(help))
                         .value_parser(ValueParser::u64()));
  };
  std::vector<Arg> args{
      sandbox_id(),
      required_positional("command", "Command to execute"),
      trailing_args(),
      std::move(
          option("timeout", "timeout", 't', "Timeout in seconds").value_parser(ValueParser::f64())),
  };
  // Adds the shared process options, which `read_process_options` reads back in `read_exec`.
  add_process_args(args);
  args.insert(
      args.end(),
      {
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
  return leaf("exec", "Execute a command in a sandbox", "Exec", std::move(args));
}

std::expected<ExecOptions, std::string> read_exec(Matches& matches) {
  grammar::Reader r(matches);
  ExecOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .command = r.required("command"),
      .args = r.list("args"),
      .timeout = r.optional<double>("timeout"),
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
  read_process_options(r, v);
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
    // The managed fields go into the same body, after the common ones have passed their checks.
    auto managed = add_managed_process_fields(args, *body);
    if (!managed) return std::unexpected(std::move(managed.error()));
    return start_detached(context, *sandbox, *body, io);
  }

  auto request = sdk::sandbox_proxy_request(*sandbox, "POST", "/api/v1/processes/run");
  request.json(*body).header("Accept", "text/event-stream");
  // A long run's output arrives in large reads: fewer calls and wake-ups per byte.
  auto response = send_to_sandbox(*client, std::move(request), *sandbox, "failed to run process",
                                  support::Request::kLargeReceiveBuffer);
  if (!response) return std::unexpected(std::move(response.error()));

  IoExecOutput output(io);
  ExecRelay relay(output);
  std::optional<CliError> failure;
  // Returning false ends the reading early, once output has failed or nobody reads it any more.
  auto read = response->read_each([&](std::string_view piece) {
    auto fed = relay.feed(piece);
    if (!fed) failure = std::move(fed.error());
    return !failure && !relay.output_closed();
  });
  // The relay's own reasons for stopping come before a read error, so that a read it ended itself
  // is not reported as a transport failure.
  if (failure) return std::unexpected(std::move(*failure));
  // The code a shell reports for a process ended by SIGPIPE: 128 + 13 = 141 on Linux.
  if (relay.output_closed()) return std::unexpected(CliError::exit_code(128 + SIGPIPE));
  if (!read) {
    return std::unexpected(CliError::other(
        fmt::format("failed to stream process output: Transport error: {}", read.error().text())));
  }
  auto status = relay.finish();
  if (!status) return std::unexpected(std::move(status.error()));
  // Tested again because `finish` may write the last lines, and so may be the first to find the
  // output closed.
  if (relay.output_closed()) return std::unexpected(CliError::exit_code(128 + SIGPIPE));
  // The remote status becomes the exit code of `qm` itself: a command that ends with 3 makes it
  // exit with 3.
  if (*status != 0) return std::unexpected(CliError::exit_code(*status));
  return {};
}

}  // namespace qm::cli::sbx
