#include "cli/app/deploy_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <thread>

#include "cli/app/deploy_events.hpp"
#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"
#include "support/process.hpp"
#include "support/term/terminal.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::app {

namespace {

CliError io(int err) {
  return CliError(support::IoError::from_errno(err));
}

// Looks out for a signal on `signals` while the loop below relays the program's lines: relaying
// may wait for room on standard error, which a terminal nobody reads never makes, and the loop
// would then never get back to the signal. Seeing one, it lets no wait for standard error go
// on; the loop takes the signal up itself. Without a thread to be had it looks out for nothing.
class SignalLookout {
 public:
  explicit SignalLookout(int signals) {
    int stop[2];
    if (signals < 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    stop_read_.reset(stop[0]);
    stop_write_.reset(stop[1]);
    try {
      thread_ = std::thread([signals, stop = stop_read_.get()] {
        pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
        auto ready = support::poll_fds(fds, 2, -1);
        if (ready && (fds[0].revents & POLLIN) != 0) support::stderr_interrupted();
      });
    } catch (const std::system_error&) {
    }
  }
  SignalLookout(const SignalLookout&) = delete;
  SignalLookout& operator=(const SignalLookout&) = delete;
  ~SignalLookout() { stop(); }

  // Ends the look-out; before a wait for the end of the process, which never comes back.
  void stop() {
    if (!thread_.joinable()) return;
    const unsigned char byte = 0;
    [[maybe_unused]] auto n = ::write(stop_write_.get(), &byte, 1);
    thread_.join();
  }

 private:
  support::UniqueFd stop_read_;
  support::UniqueFd stop_write_;
  std::thread thread_;
};

}  // namespace

bool onprem_enabled(const std::optional<std::string>& value) {
  if (!value || !support::is_valid_utf8(*value)) return false;
  const std::string lower = support::to_lower(*value);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::expected<void, CliError> run_deploy_program(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::function<void(std::string_view)>& err, std::string_view program) {
  support::ProcessSpec spec;
  spec.program = std::string(program);
  spec.args = args;
  // Our environment with the overrides replacing variables of the same name; of two
  // overrides of one name, the first.
  for (const auto& [k, v] : env) spec.env.try_emplace(k, v);
  spec.out = support::Stdio::pipe();
  // It may ask on the terminal, and what it runs in the foreground (docker) takes the
  // terminal's Ctrl-C itself: it stays in our process group.
  spec.own_group = false;
  // The ending signals are taken here rather than by the interrupt's watcher, which would end
  // with 130 on a Ctrl-C and pass every signal on as SIGTERM: a Ctrl-C is the command's
  // cancel, and the program gets SIGTERM and SIGHUP themselves (SIGQUIT as SIGTERM). Either
  // way it is stopped as every child is (Child::stop). They are ours from before the program
  // starts, so that one coming as it starts is taken as any later one: the watcher, which the
  // program's stop registers with, is started first, so that this pipe is the later catcher
  // of the two and the one that gets them.
  const support::InterruptCleanup watcher_started([] { return true; }, std::string());
  support::SignalPipe watch{std::span<const int>(support::kInterruptSignals)};
  // Gives the signals back to the watcher, with those that came meanwhile handed to it first,
  // in their order: the first of them then ends the command as an interrupt does, whatever
  // follows, and this thread waits for that end.
  auto pass_on_signals = [&watch] {
    bool sent = false;
    std::string left;  // what no watcher took, sent again once the dispositions are back
    auto hand_over = [&] {
      for (unsigned char sig = 0; watch.fd() >= 0 && ::read(watch.fd(), &sig, 1) == 1;) {
        sent = true;
        if (!support::interrupt_with(sig)) left.push_back(static_cast<char>(sig));
      }
    };
    hand_over();
    watch.restore();
    hand_over();  // one whose handler ran as they came back
    for (const char sig : left) ::kill(::getpid(), static_cast<unsigned char>(sig));
    if (sent) support::halt_if_interrupted();
  };
  // Started as every child is: the signals we catch or ignore are at their default for it,
  // unless ignored when we started (nohup), and it is stopped should we be interrupted. A
  // signal that came before it starts starts nothing.
  spec.start_unless_readable = watch.fd();
  auto child = support::spawn(spec);
  if (!child) {
    pass_on_signals();
    const int code = child.error().code.value();
    if (code == ENOENT) {
      return std::unexpected(CliError::usage(fmt::format(
          "'{}' not found on PATH. Install the Python quillmarsh package: pip install quillmarsh",
          program)));
    }
    return std::unexpected(io(code));
  }
  // However the relay below ends, the signals are the watcher's again before `child` goes,
  // which waits for the program: a signal then still stops it and ends the command. A Ctrl-C's
  // cancel settles how the command ends instead: from then on they go unheard until the process
  // exits, however it comes to its end.
  bool cancelled = false;
  struct PassOnAtEnd {
    decltype(pass_on_signals)& pass_on;
    const bool& cancelled;
    ~PassOnAtEnd() {
      if (!cancelled) pass_on();
    }
  } pass_on_at_end{pass_on_signals, cancelled};
  SignalLookout lookout(watch.fd());
  std::string pending;
  auto handle_line = [&](std::string_view line, bool ended) -> std::expected<void, CliError> {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!support::is_valid_utf8(line)) {
      return std::unexpected(
          CliError(support::IoError::other("stream did not contain valid UTF-8")));
    }
    err(render_deploy_line(line));
    return {};
  };
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    if (auto ready = support::poll_fds(fds, watch.fd() >= 0 ? 2 : 1, -1); !ready) {
      return std::unexpected(io(ready.error().code.value()));
    }
    if (watch.fd() >= 0 && (fds[1].revents & POLLIN) != 0) {
      unsigned char sig = SIGINT;
      if (::read(watch.fd(), &sig, 1) != 1) sig = SIGINT;
      // The command ends on it: a terminal nobody reads must not hold up that end. A Ctrl-C
      // settles the status, 1, whatever follows, until the process has ended.
      if (sig == SIGINT) {
        support::settle_ending();
      } else {
        support::stderr_interrupted();
      }
      // The first signal decides how the command ends: those that come meanwhile go.
      auto drop_further = [&watch] {
        for (unsigned char further = 0; ::read(watch.fd(), &further, 1) == 1;) {
        }
      };
      // Stopped as every child is stopped on an interrupt, with the signal that came passed
      // on, SIGQUIT as SIGTERM; a further signal cuts its time short.
      if (sig != SIGINT) {
        (void)child->stop(sig, watch.fd());
        (void)child->wait();
        drop_further();
        lookout.stop();
        // Ended as an interrupt, by the watcher, with the signals still ours: one that comes
        // while it ends does not change its status.
        if (!support::interrupt_with(sig)) {
          watch.restore();
          ::kill(::getpid(), sig);
        }
        support::halt_if_interrupted();
        return std::unexpected(CliError::exit_code(128 + sig));
      }
      // A Ctrl-C cancels: the program is killed at once, and its status does not count.
      if (auto stopped = child->stop(SIGKILL); !stopped) {
        return std::unexpected(io(stopped.error().code.value()));
      }
      (void)child->wait();
      cancelled = true;
      return std::unexpected(CliError::cancelled());
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const auto got = support::read_some(child->stdout_fd(), buf, sizeof buf);
    if (!got) {
      if (got.error().code.value() == EAGAIN) continue;
      return std::unexpected(io(got.error().code.value()));
    }
    if (*got == 0) break;
    pending.append(buf, *got);
    std::size_t pos = 0;
    for (std::size_t nl; (nl = pending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      if (auto r = handle_line(std::string_view(pending).substr(pos, nl - pos), true); !r) return r;
    }
    pending.erase(0, pos);
  }
  if (!pending.empty()) {
    if (auto r = handle_line(pending, false); !r) return r;
  }
  // The program may run on after closing its output. An ending signal then stops it as it stops
  // any child on an interrupt, and ends the command with 128 + its number, rather than reaching
  // a pipe that is no longer read; one that came meanwhile is sent again.
  lookout.stop();
  pass_on_signals();
  auto waited = child->wait();
  if (!waited) return std::unexpected(io(waited.error().code.value()));
  if (waited->code) {
    if (*waited->code == 0) return {};
    return std::unexpected(CliError::exit_code(*waited->code));
  }
  return std::unexpected(CliError::exit_code(1));
}

}  // namespace qm::cli::app
