#include "cli/commands/sbx/session/terminal_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <cerrno>
#include <csignal>
#include <limits>
#include <system_error>
#include <thread>

#include "cli/commands/sbx/session/pty_protocol.hpp"
#include "support/fs/fd_io.hpp"
#include "support/term/raw_terminal.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli {

namespace asio = boost::asio;
namespace async = support::async;
using support::WsConnection;
using support::WsMessage;

namespace {

constexpr std::size_t kStdinChunk = 4096;
constexpr auto kLateExitWindow = std::chrono::milliseconds(200);

struct LoopEvent {
  enum class Kind { Input, InputEnd, ReaderDone, Resize, Hangup, Terminate, Interrupt };
  Kind kind = Kind::InputEnd;
  std::string bytes;
};
using Events = async::Queue<LoopEvent>;

// Blocking writes: standard output keeps its blocking mode, shared with the user's shell.
void write_stdout_all(std::string_view bytes) {
  (void)support::write_all(STDOUT_FILENO, bytes);
}

void write_stderr_all(std::string_view bytes) {
  (void)support::write_all(STDERR_FILENO, bytes);
}

// Session output to the terminal until the exit frame, a Close, or the end of the stream.
async::Awaitable<std::optional<std::int32_t>> pty_output_reader(std::shared_ptr<WsConnection> ws) {
  while (true) {
    auto message = co_await ws->receive();
    if (!message) co_return std::nullopt;
    auto incoming = read_pty_message(*message);
    switch (incoming.kind) {
      case PtyIncoming::Kind::Output:
        write_stdout_all(incoming.output);
        break;
      case PtyIncoming::Kind::Exit:
        co_return incoming.status;
      case PtyIncoming::Kind::Ignore:
        break;
    }
  }
}

// Reading a terminal blocks, so standard input has an operating-system thread of its own.
void stdin_reader_thread(async::ThreadSender<LoopEvent> sender) {
  char buffer[kStdinChunk];
  while (true) {
    auto n = support::read_some(STDIN_FILENO, buffer, sizeof buffer);
    if (n && *n > 0) {
      if (!sender.send({LoopEvent::Kind::Input, std::string(buffer, *n)})) break;
      continue;
    }
    // End of input, a closed descriptor (EBADF) or a read error all end the session.
    sender.send({LoopEvent::Kind::InputEnd, {}});
    break;
  }
  sender.finish();
}

async::Awaitable<void> forward_pty_signal(std::shared_ptr<async::SignalListener> listener,
                                          Events::Producer events, LoopEvent::Kind kind) {
  while (true) {
    bool delivered = co_await listener->next();
    if (!delivered) break;
    if (!events.push(LoopEvent{kind, {}})) co_return;
  }
  if (kind == LoopEvent::Kind::Interrupt) events.push(LoopEvent{kind, {}});
}

async::Awaitable<void> announce_when_done(
    std::shared_ptr<async::Task<std::optional<std::int32_t>>> reader, Events::Producer events) {
  co_await reader->join();
  events.push({LoopEvent::Kind::ReaderDone, {}});
}

}  // namespace

async::Awaitable<std::expected<PtyLoopOutcome, CliError>> pty_session_loop(
    std::shared_ptr<WsConnection> ws, std::shared_ptr<bool> raw_mode) {
  using Result = std::expected<PtyLoopOutcome, CliError>;
  auto ex = co_await asio::this_coro::executor;
  auto reader = async::spawn(ex, pty_output_reader(ws));
  auto [producer, events] = Events::make(ex, std::numeric_limits<std::size_t>::max());

  auto restore = [&] {
    if (*raw_mode) {
      *raw_mode = false;
      support::restore_raw_terminal();
    }
  };

  try {
    std::thread(stdin_reader_thread, async::ThreadSender<LoopEvent>(ex, producer)).detach();
  } catch (const std::system_error&) {
    restore();
    reader->cancel();
    co_return Result(std::unexpected(CliError::other("failed to start the standard input reader")));
  }
  asio::co_spawn(ex, announce_when_done(reader, producer), asio::detached);
  const std::pair<int, LoopEvent::Kind> forwarded[] = {
      {SIGWINCH, LoopEvent::Kind::Resize},
      {SIGHUP, LoopEvent::Kind::Hangup},
      {SIGTERM, LoopEvent::Kind::Terminate},
  };
  for (auto [signo, kind] : forwarded) {
    auto listener = async::SignalListener::create(ex, signo);
    if (!listener) {
      restore();
      reader->cancel();
      co_return Result(std::unexpected(CliError::other("failed to register signal handler")));
    }
    asio::co_spawn(ex,
                   forward_pty_signal(std::shared_ptr<async::SignalListener>(std::move(*listener)),
                                      producer, kind),
                   asio::detached);
  }
  // A failure to listen for the interrupt counts as an interrupt.
  if (auto interrupt = async::SignalListener::create(ex, SIGINT)) {
    asio::co_spawn(ex,
                   forward_pty_signal(std::shared_ptr<async::SignalListener>(std::move(*interrupt)),
                                      producer, LoopEvent::Kind::Interrupt),
                   asio::detached);
  } else {
    producer.push({LoopEvent::Kind::Interrupt, {}});
  }

  PtyLoopOutcome outcome;
  bool reader_finished = false;
  bool interrupted = false;
  bool running = true;
  while (running) {
    auto event = co_await events.receive();
    if (!event) break;  // cannot happen while the loop holds its producer
    switch (event->kind) {
      case LoopEvent::Kind::Input:
        if (!co_await ws->send(WsMessage::binary(pty_data_frame(event->bytes)))) running = false;
        break;
      case LoopEvent::Kind::InputEnd:
      case LoopEvent::Kind::Hangup:
      case LoopEvent::Kind::Terminate:
        running = false;
        break;
      case LoopEvent::Kind::ReaderDone:
        if (reader->end() == async::TaskEnd::Finished) outcome.exit_status = *reader->result();
        reader_finished = true;
        running = false;
        break;
      case LoopEvent::Kind::Resize: {
        auto size = support::terminal_size();
        std::uint16_t cols = size ? static_cast<std::uint16_t>(size->columns) : 80;
        std::uint16_t rows = size ? static_cast<std::uint16_t>(size->rows) : 24;
        if (!co_await ws->send(WsMessage::binary(pty_resize_frame(cols, rows)))) running = false;
        break;
      }
      case LoopEvent::Kind::Interrupt:
        outcome.exit_status = 130;
        interrupted = true;
        running = false;
        break;
    }
  }

  (void)co_await ws->send_close();
  restore();
  if (!outcome.exit_status && !reader_finished && !interrupted) {
    if (co_await reader->join_for(kLateExitWindow)) {
      if (reader->end() != async::TaskEnd::Finished)
        co_return Result(std::unexpected(
            CliError::other(fmt::format("PTY reader task failed: {}", reader->failure()))));
      outcome.exit_status = *reader->result();
      reader_finished = true;
    } else {
      reader->cancel();
      co_await reader->join();
    }
  }
  events.close();
  outcome.reader_unfinished = !reader_finished;
  co_return Result(outcome);
}

std::expected<void, CliError> run_pty_session(const CliContext& context,
                                              std::string_view identifier,
                                              const std::optional<ResolvedSandbox>& given,
                                              std::string_view session_id, std::string_view token) {
  if (auto segment = pty_session_segment(session_id); !segment)
    return std::unexpected(std::move(segment.error()));
  ResolvedSandbox sandbox;
  if (given) {
    sandbox = *given;
  } else {
    auto resolved = resolve_sandbox(context, identifier);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    sandbox = std::move(*resolved);
  }
  auto headers = websocket_routing_headers(context, sandbox);
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto request = support::build_ws_request(pty_websocket_url(sandbox.proxy_url, session_id, token));
  if (!request)
    return std::unexpected(CliError::other(
        fmt::format("failed to build WebSocket request: {}", request.error().text())));
  for (auto& [name, value] : *headers) request->set_header(name, value);
  if (!support::is_valid_header_value(token))
    return std::unexpected(invalid_header_error(UpgradeHeader::PtyToken));
  request->set_header("X-PTY-Token", std::string(token));

  std::optional<CliError> failure;
  PtyLoopOutcome outcome;
  support::RawTerminalGuard guard;  // also on error paths and exceptions
  auto ran = async::run_main([&](async::Executor) -> async::Awaitable<void> {
    auto connected = co_await WsConnection::connect(std::move(*request));
    if (!connected) {
      failure =
          CliError::other(fmt::format("WebSocket connection failed: {}", connected.error().text()));
      co_return;
    }
    auto ws = std::move(*connected);
    if (auto raw = support::enter_raw_terminal(); !raw) {
      failure = CliError(raw.error());
      co_return;
    }
    auto raw_mode = std::make_shared<bool>(true);
    if (auto ready = co_await ws->send(WsMessage::binary(pty_ready_frame())); !ready) {
      support::restore_raw_terminal();
      failure = CliError::other(fmt::format("failed to send READY: {}", ready.error().text()));
      co_return;
    }
    auto looped = co_await pty_session_loop(ws, raw_mode);
    if (*raw_mode) {
      *raw_mode = false;
      support::restore_raw_terminal();
    }
    if (!looped) {
      failure = std::move(looped.error());
      co_return;
    }
    outcome = *looped;
  });
  support::restore_raw_terminal();
  if (!ran) return std::unexpected(CliError::other(ran.error()));
  if (failure) return std::unexpected(std::move(*failure));
  if (outcome.reader_unfinished) write_stderr_all("\n");
  if (outcome.exit_status && *outcome.exit_status != 0)
    return std::unexpected(CliError::exit_code(*outcome.exit_status));
  return {};
}

}  // namespace qm::cli
