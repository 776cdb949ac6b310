#pragma once

// `qm sbx exec`: runs one command in a sandbox and relays its output as it arrives. The relay
// works on plain values so that it can be tested without a stream; the event rules are in
// exec_events.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands/sbx/shared/enums.hpp"
#include "cli/commands/sbx/shared/exec_events.hpp"
#include "support/net/sse.hpp"

namespace qm::cli::sbx {

struct ExecOptions {
  std::string sandbox_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<double> timeout;  // seconds
  std::optional<std::string> workdir;
  std::vector<std::string> env;  // KEY=VALUE as typed
  std::optional<std::string> user;
  bool detach = false;
  // Managed-process options; the exec command refuses them without `detach`.
  std::optional<std::string> name;
  std::optional<RestartPolicyArg> restart;
  std::optional<std::uint32_t> max_restarts;
  std::optional<std::uint64_t> initial_backoff_ms;
  std::optional<std::uint64_t> max_backoff_ms;
  std::optional<std::string> health_http;
  std::optional<std::uint16_t> health_tcp;
  std::optional<std::uint64_t> health_initial_delay_ms;
  std::optional<std::uint64_t> health_interval_ms;
  std::optional<std::uint64_t> health_timeout_ms;
  std::optional<std::uint32_t> health_failure_threshold;
  bool operator==(const ExecOptions&) const = default;
};

Command exec_command();
[[nodiscard]] std::expected<ExecOptions, std::string> read_exec(Matches& matches);
// The entry ignores SIGPIPE, so a reader that goes away is seen as a failed write and ends
// the run with status 141.
[[nodiscard]] Outcome run_exec(CliContext& context, const ExecOptions& options, const Io& io);

// Where the lines of a process go. Each call returns false when the stream can no longer
// be written because its reader went away.
class ExecOutput {
 public:
  virtual ~ExecOutput() = default;
  // Whole lines for standard output, each ending with a line feed, gathered by the relay.
  [[nodiscard]] virtual std::expected<bool, support::IoError> out_lines(std::string_view lines) = 0;
  [[nodiscard]] virtual std::expected<bool, support::IoError> err_line(std::string_view line) = 0;
};

// Refuses a --timeout that is not a finite number.
[[nodiscard]] std::expected<void, CliError> check_exec_timeout(std::optional<double> seconds);

// The checks and the request body of a blocking exec.
[[nodiscard]] std::expected<nlohmann::json, CliError> exec_request_body(const ExecOptions& args);

// Relays a process-run event stream fed piece by piece.
class ExecRelay {
 public:
  explicit ExecRelay(ExecOutput& out) : out_(out) {}
  // Handles a piece of the stream. An error ends the relay; so does a closed standard
  // output, after which `output_closed` is true.
  [[nodiscard]] std::expected<void, CliError> feed(std::string_view bytes);
  // The end of the stream: the status the command ends with.
  [[nodiscard]] std::expected<std::int32_t, CliError> finish();
  bool output_closed() const { return closed_; }

 private:
  // Standard output is written in batches of about this size, and after each piece; standard
  // error line by line, after what is pending for standard output.
  static constexpr std::size_t kBatch = 64 * 1024;

  [[nodiscard]] std::expected<void, CliError> handle_event(const support::SseEventView& ev);
  // Relays the events of the usual shape at the start of `bytes` without building each
  // event; returns the bytes read.
  std::size_t relay_usual(std::string_view bytes);
  // Completes the event held in `cut_` from the start of `bytes` and relays it, or hands what
  // was held to the reader; removes what it read from `bytes`.
  [[nodiscard]] std::expected<void, support::SseError> resume_cut(
      std::string_view& bytes, const support::SseReader::EventViewSink& handle);
  // Handles each event as the reader completes it. After a failure or a closed output the
  // reader still reads the rest of the piece, whose own error is then reported after it.
  support::SseReader::EventViewSink sink();
  [[nodiscard]] std::expected<void, CliError> take_failure();
  [[nodiscard]] std::expected<void, CliError> write(std::expected<bool, support::IoError> written);
  [[nodiscard]] std::expected<void, CliError> flush_after(std::expected<void, CliError> handled);
  [[nodiscard]] std::expected<void, CliError> out_line(std::string_view line);
  [[nodiscard]] std::expected<void, CliError> err_line(std::string_view line);
  // Room for `n` more bytes at the end of the batch.
  char* batch_room(std::size_t n);
  [[nodiscard]] std::expected<void, CliError> write_batch();
  bool stopped() const { return failure_ || closed_; }
  // Keeps a failure for the end of the piece; whether to go on.
  bool go_on(std::expected<void, CliError> done);

  ExecOutput& out_;
  support::SseReader reader_;
  std::optional<CliError> failure_;
  std::string line_storage_;
  // The start of an event cut by the end of a piece, up to kMaxCut bytes without a line end,
  // held by the relay rather than the reader while the reader stands between events: where the
  // reader would hold it as an unfinished line, so that the next piece can complete it and the
  // relay read it as any other.
  static constexpr std::size_t kMaxCut = 4096;
  std::string cut_;
  std::unique_ptr<char[]> batch_;
  std::size_t batch_size_ = 0;
  std::size_t batch_capacity_ = 0;
  std::optional<std::int32_t> recorded_;
  bool closed_ = false;
};

}  // namespace qm::cli::sbx
