#include "cli/commands/sbx/session/terminal_session.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "cli/commands/sbx/session/pty_protocol.hpp"
#include "cli/commands/sbx/session/terminal_output.hpp"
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
// How long the end of a session gives the Close (after what is still queued) before it cuts
// the connection: a peer that stopped reading never takes it.
constexpr auto kCloseWindow = std::chrono::milliseconds(200);
// Standard input is read only while less than this waits to be sent, so a paste into a
// session whose peer stopped reading holds back the terminal instead of filling memory.
constexpr std::size_t kMaxPendingInput = 64 * 1024;
// Session output waiting for the terminal, beyond which the peer is held back. Room enough that
// the peer's Close still gets through after a screenful or two that the terminal did not take.
constexpr std::size_t kMaxPendingOutput = 1 << 20;
// At the end of a session, how long the terminal may take none of the output still waiting
// before it is dropped; one that reads, however slowly, gets all of it.
constexpr auto kOutputStallWindow = std::chrono::seconds(1);

struct LoopEvent {
  enum class Kind {
    Input,
    InputEnd,
    ReaderDone,
    WriterDone,
    Resize,
    Hangup,
    Terminate,
    Interrupt,
    Quit
  };
  Kind kind = Kind::InputEnd;
  std::string bytes;
};
using Events = async::Queue<LoopEvent>;

// Input bytes read but not yet sent, shared by the standard-input thread and the writer.
class InputCredit {
 public:
  // Waits until there is room for another read; false once the session has ended.
  bool wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || pending_ < kMaxPendingInput; });
    return !stopped_;
  }
  void take(std::size_t n) {
    std::lock_guard lock(mutex_);
    pending_ += n;
  }
  void give_back(std::size_t n) {
    std::lock_guard lock(mutex_);
    pending_ -= std::min(n, pending_);
    room_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t pending_ = 0;
  bool stopped_ = false;
};

// What waits to be sent. Only the writer sends, so neither the loop (signals) nor the output
// reader (the peer's Close) ever waits for a peer that stopped reading.
struct Outgoing {
  explicit Outgoing(const async::Executor& ex) : changed(ex) {}
  struct Frame {
    std::string bytes;
    std::size_t input = 0;  // standard-input bytes it carries
  };
  std::deque<Frame> frames;  // data and resize frames, in order
  // Only the latest Ping is answered (RFC 6455, 5.5.3), so a Ping flood queues one Pong.
  std::optional<std::string> pong;
  bool close = false;  // the Close follows the frames
  async::Notifier changed;
};

void write_stderr_all(std::string_view bytes) {
  (void)support::write_all(STDERR_FILENO, bytes);
}

// Whether standard error takes a byte now. One that nobody reads (a stopped pager, a stalled
// log) would hold the command in a write after the session has already ended.
bool stderr_has_room() {
  pollfd fd{STDERR_FILENO, POLLOUT, 0};
  auto ready = support::poll_fds(&fd, 1, 0);
  return !ready || *ready != 0;
}

struct ReaderEnd {
  std::optional<std::int32_t> status;
  std::optional<std::string> failure;  // a broken WebSocket stream, as the client says it
};

// A peer that breaks the protocol, or a socket that fails otherwise than by the connection
// dropping, ends the session as a failure; a dropped connection ends it quietly.
bool is_session_failure(const support::WsError& error) {
  using Kind = support::WsError::Kind;
  return error.kind == Kind::Protocol ||
         (error.kind == Kind::Io && !support::is_disconnect_error(error.io));
}

// Session output to the terminal until the exit frame, a Close, or the end of the stream.
async::Awaitable<ReaderEnd> pty_output_reader(std::shared_ptr<WsConnection> ws,
                                              std::shared_ptr<Outgoing> outgoing,
                                              std::shared_ptr<TerminalOutput> output) {
  while (true) {
    auto message = co_await ws->receive();
    if (!message) {
      if (is_session_failure(message.error())) co_return ReaderEnd{{}, message.error().text()};
      co_return ReaderEnd{};
    }
    if (message->kind == support::WsMessageKind::Ping) {
      outgoing->pong = std::move(message->data);
      outgoing->changed.notify();
      continue;
    }
    auto incoming = read_pty_message(*message);
    switch (incoming.kind) {
      case PtyIncoming::Kind::Output:
        co_await output->write(std::string(incoming.output));
        break;
      case PtyIncoming::Kind::Exit:
        co_return ReaderEnd{incoming.status, {}};
      case PtyIncoming::Kind::Ignore:
        break;
    }
  }
}

// The only sender after the ready frame: the latest Pong first, then the frames in order,
// then the Close once asked for. Ends at the Close or at the first failure.
async::Awaitable<bool> pty_writer(std::shared_ptr<WsConnection> ws,
                                  std::shared_ptr<Outgoing> outgoing,
                                  std::shared_ptr<InputCredit> credit) {
  while (true) {
    if (outgoing->pong) {
      std::string payload = std::move(*outgoing->pong);
      outgoing->pong.reset();
      if (!co_await ws->send(WsMessage::pong(std::move(payload)))) co_return false;
    } else if (!outgoing->frames.empty()) {
      auto frame = std::move(outgoing->frames.front());
      outgoing->frames.pop_front();
      auto sent = co_await ws->send(WsMessage::binary(std::move(frame.bytes)));
      credit->give_back(frame.input);
      if (!sent) co_return false;
    } else if (outgoing->close) {
      co_return static_cast<bool>(co_await ws->send_close());
    } else {
      co_await outgoing->changed.wait();
    }
  }
}

// Reading a terminal blocks, so standard input has an operating-system thread of its own.
void stdin_reader_thread(async::ThreadSender<LoopEvent> sender,
                         std::shared_ptr<InputCredit> credit) {
  char buffer[kStdinChunk];
  while (credit->wait_for_room()) {
    auto n = support::read_some(STDIN_FILENO, buffer, sizeof buffer);
    if (n && *n > 0) {
      credit->take(*n);
      if (!sender.send({LoopEvent::Kind::Input, std::string(buffer, *n)})) break;
      continue;
    }
    // End of input, a closed descriptor (EBADF) or a read error (EIO once the terminal is
    // gone) all end the session.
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

bool is_ending_signal(LoopEvent::Kind kind) {
  using Kind = LoopEvent::Kind;
  return kind == Kind::Hangup || kind == Kind::Terminate || kind == Kind::Interrupt ||
         kind == Kind::Quit;
}

// An interrupt ends the command with 128 + SIGINT, a quit with 128 + SIGQUIT.
bool sets_exit_status(LoopEvent::Kind kind) {
  return kind == LoopEvent::Kind::Interrupt || kind == LoopEvent::Kind::Quit;
}
std::int32_t signal_exit_status(LoopEvent::Kind kind) {
  return kind == LoopEvent::Kind::Quit ? 128 + SIGQUIT : 128 + SIGINT;
}

// The next signal that ends a session, among the events that still come once the loop is over.
async::Awaitable<LoopEvent::Kind> next_ending_signal(Events::Consumer& events) {
  while (auto event = co_await events.receive())
    if (is_ending_signal(event->kind)) co_return event->kind;
  co_return LoopEvent::Kind::InputEnd;  // cannot happen while the loop holds its producer
}

// A thread the session cannot do without that the system would not start (a limit on
// processes or on address space), with the system's reason.
CliError thread_failure(std::string what, const std::system_error& e) {
  return CliError(
      support::Error::wrap(std::move(what), support::IoError::from_errno(e.code().value())));
}

template <typename T>
async::Awaitable<void> announce_when_done(std::shared_ptr<async::Task<T>> task,
                                          Events::Producer events, LoopEvent::Kind kind) {
  co_await task->join();
  events.push({kind, {}});
}

}  // namespace

async::Awaitable<std::expected<PtyLoopOutcome, CliError>> pty_session_loop(
    std::shared_ptr<WsConnection> ws, std::shared_ptr<bool> raw_mode) {
  using Result = std::expected<PtyLoopOutcome, CliError>;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<TerminalOutput> output;
  try {
    output = TerminalOutput::start(ex, STDOUT_FILENO, kMaxPendingOutput);
  } catch (const std::system_error& e) {
    if (*raw_mode) {
      *raw_mode = false;
      support::restore_raw_terminal();
    }
    co_return Result(std::unexpected(thread_failure("failed to start the terminal writer", e)));
  }
  auto outgoing = std::make_shared<Outgoing>(ex);
  auto credit = std::make_shared<InputCredit>();
  auto reader = async::spawn(ex, pty_output_reader(ws, outgoing, output));
  auto writer = async::spawn(ex, pty_writer(ws, outgoing, credit));
  auto [producer, events] = Events::make(ex, std::numeric_limits<std::size_t>::max());

  // Output the terminal did not take is dropped with `drop_output`, so that neither the
  // restore nor what is written after it waits behind it.
  auto restore = [&](bool drop_output = false) {
    if (*raw_mode) {
      *raw_mode = false;
      support::restore_raw_terminal(drop_output);
    }
  };
  // Every way out: the input thread and the terminal writer stop, and nothing waits on the
  // connection any more.
  auto stop_all = [&] {
    credit->stop();
    output->stop();
    ws->abort();
    reader->cancel();
    writer->cancel();
  };

  try {
    std::thread(stdin_reader_thread, async::ThreadSender<LoopEvent>(ex, producer), credit).detach();
  } catch (const std::system_error& e) {
    restore();
    stop_all();
    co_return Result(
        std::unexpected(thread_failure("failed to start the standard input reader", e)));
  }
  asio::co_spawn(ex, announce_when_done(reader, producer, LoopEvent::Kind::ReaderDone),
                 asio::detached);
  asio::co_spawn(ex, announce_when_done(writer, producer, LoopEvent::Kind::WriterDone),
                 asio::detached);
  const std::pair<int, LoopEvent::Kind> forwarded[] = {
      {SIGWINCH, LoopEvent::Kind::Resize},
      {SIGHUP, LoopEvent::Kind::Hangup},
      {SIGTERM, LoopEvent::Kind::Terminate},
      // Ctrl-\ ends the session as Ctrl-C does outside raw mode, with the terminal restored.
      {SIGQUIT, LoopEvent::Kind::Quit},
  };
  for (auto [signo, kind] : forwarded) {
    auto listener = async::SignalListener::create(ex, signo);
    if (!listener) {
      restore();
      stop_all();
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

  auto queue_frame = [&](std::string frame, std::size_t input) {
    outgoing->frames.push_back({std::move(frame), input});
    outgoing->changed.notify();
  };
  // The reader's failure, if it ended with one: the session failed.
  std::optional<std::string> failure;

  PtyLoopOutcome outcome;
  bool reader_finished = false;
  bool interrupted = false;
  bool running = true;
  LoopEvent::Kind ending = LoopEvent::Kind::InputEnd;
  while (running) {
    auto event = co_await events.receive();
    if (!event) break;  // cannot happen while the loop holds its producer
    ending = event->kind;
    switch (event->kind) {
      case LoopEvent::Kind::Input: {
        std::size_t n = event->bytes.size();
        queue_frame(pty_data_frame(event->bytes), n);
        break;
      }
      case LoopEvent::Kind::InputEnd:
      case LoopEvent::Kind::Hangup:
      case LoopEvent::Kind::Terminate:
      case LoopEvent::Kind::WriterDone:  // a send failed
        running = false;
        break;
      case LoopEvent::Kind::ReaderDone:
        if (reader->end() == async::TaskEnd::Finished) {
          outcome.exit_status = reader->result()->status;
          failure = reader->result()->failure;
        }
        reader_finished = true;
        running = false;
        break;
      case LoopEvent::Kind::Resize: {
        auto size = support::terminal_size();
        std::uint16_t cols = size ? static_cast<std::uint16_t>(size->columns) : 80;
        std::uint16_t rows = size ? static_cast<std::uint16_t>(size->rows) : 24;
        queue_frame(pty_resize_frame(cols, rows), 0);
        break;
      }
      case LoopEvent::Kind::Interrupt:
      case LoopEvent::Kind::Quit:
        outcome.exit_status = signal_exit_status(event->kind);
        interrupted = true;
        running = false;
        break;
    }
  }

  credit->stop();
  // A signal ends the session at once: output the terminal has not taken yet is dropped.
  // Otherwise it goes out first, unless the terminal stops taking it or a signal comes.
  const bool signalled = is_ending_signal(ending);
  bool drop_output = signalled && output->stop();
  outgoing->close = true;
  outgoing->changed.notify();
  (void)co_await writer->join_for(kCloseWindow);
  if (!signalled) {
    using namespace asio::experimental::awaitable_operators;
    auto drained = co_await (output->drain(kOutputStallWindow) || next_ending_signal(events));
    if (drained.index() == 1 && sets_exit_status(std::get<1>(drained))) {
      outcome.exit_status = signal_exit_status(std::get<1>(drained));
      interrupted = true;
    }
    if (drained.index() == 1 || !std::get<0>(drained)) drop_output = output->stop();
  }
  restore(drop_output || !output->has_room());
  if (!outcome.exit_status && !reader_finished && !interrupted) {
    if (co_await reader->join_for(kLateExitWindow)) {
      if (reader->end() != async::TaskEnd::Finished) {
        stop_all();
        co_return Result(std::unexpected(
            CliError::other(fmt::format("PTY reader task failed: {}", reader->failure()))));
      }
      outcome.exit_status = reader->result()->status;
      failure = reader->result()->failure;
      reader_finished = true;
    } else {
      reader->cancel();
      co_await reader->join();
    }
  }
  stop_all();
  events.close();
  if (failure)
    co_return Result(
        std::unexpected(CliError::other(fmt::format("PTY session failed: {}", *failure))));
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
  WsConnection::Options options;
  // The session's writer answers Pings and the peer's Close, so that the reader never waits
  // for a peer that stopped reading.
  options.auto_pong = false;
  options.echo_close = false;
  options.proxy = websocket_proxy(context, *request);
  auto ran = async::run_main([&](async::Executor) -> async::Awaitable<void> {
    auto connected = co_await WsConnection::connect(std::move(*request), options);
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
  if (outcome.reader_unfinished && stderr_has_room()) write_stderr_all("\n");
  if (outcome.exit_status && *outcome.exit_status != 0)
    return std::unexpected(CliError::exit_code(*outcome.exit_status));
  return {};
}

}  // namespace qm::cli
