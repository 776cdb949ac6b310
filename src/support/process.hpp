#pragma once

// Child processes, started without a shell: the program gets exactly the argument vector
// it is given, so nothing in an argument can change what runs. Its environment is ours
// with the given changes on top, and each of its standard streams is inherited, a pipe to
// us, /dev/null or a file.
//
// Typical uses:
//   - run to completion and capture:   run(spec, input) with `in`/`out`/`err` as pipes;
//   - stream a child's output:         spawn(spec) with `out` a pipe, then read_line()
//                                      until it ends, then wait();
//   - feed a child and read its reply: run(spec, request) with `in` and `out` as pipes.
//
// Children start with the default action for every signal that was not ignored when we
// started, and an empty signal mask: a signal we ignore (SIGPIPE, SIGXFSZ) is not ignored by
// them too, while one our caller ignored (`nohup`) stays ignored. They get their three
// standard streams and no other descriptor of ours: a connection that carried a credential,
// or a file a library opened without close-on-exec, stays with us.
//
// A child leads a process group of its own unless its spec says otherwise, so that whatever
// it starts in turn can be stopped with it. An interrupt (support/interrupt.hpp) stops every
// child that has not been waited for: its group gets SIGTERM (and SIGCONT, for a member that
// is stopped), and the child is waited for before the process ends; a group whose child is
// still running when the interrupt's clean-ups are cut short (a further signal, the time
// limit) gets SIGKILL. An owner that handles the ending signals itself stops its child the
// same way (Child::stop). Once the child has ended, what is left of its group is killed, and
// its output is no longer read: nothing it started can keep us waiting on a pipe. Such a
// group gets no signal of the terminal's own (Ctrl-C): we pass the interrupt on instead, and
// where no watcher runs for the interrupts, the child stays in our group.

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/error.hpp"
#include "support/interrupt.hpp"

namespace qm::support {

// A failure to start, feed, read or wait for a child: what was being done and the
// operating system's reason, "failed to start 'git': No such file or directory (os error 2)".
struct ProcessError {
  std::string what;
  std::error_code code;

  static ProcessError from_errno(std::string what, int err);

  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return nullptr; }
};

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { Inherit, Pipe, Null, File };
  Kind kind = Kind::Inherit;
  std::string path;     // File: opened for reading (stdin) or writing (stdout, stderr)
  bool append = false;  // File, for output: append instead of truncating

  static Stdio inherit() { return {}; }
  static Stdio pipe() { return {Kind::Pipe, {}, false}; }
  static Stdio null() { return {Kind::Null, {}, false}; }
  static Stdio file(std::string path, bool append = false) {
    return {Kind::File, std::move(path), append};
  }
};

// What to start.
struct ProcessSpec {
  // A name without a slash is looked up in our PATH; a name with one is used as it is.
  std::string program;
  // The arguments after the program name (argv[1], ...).
  std::vector<std::string> args;
  // The name the program sees as argv[0]; `program` when unset.
  std::optional<std::string> argv0;
  // Changes to the environment the child gets: a value sets the variable, nullopt
  // removes it. Everything else is inherited unless `clear_env` is set.
  std::map<std::string, std::optional<std::string>, std::less<>> env;
  bool clear_env = false;
  // The child's working directory; ours when empty.
  std::optional<std::string> cwd;
  Stdio in;
  Stdio out;
  Stdio err;
  // Whether the child leads a process group of its own. A child that reads the terminal, or
  // must get the terminal's own signals itself (an interactive program, one that runs others
  // in the foreground), stays in ours: in another group, reading the terminal stops it. So
  // does every child while we are the foreground of our terminal (see below).
  bool own_group = true;
  // Whether the child may leave a core file as far as our own limit allows. A program we run
  // for our own work (a parser, git, a credential helper, the deploy program) starts with
  // none: in a terminal's foreground it shares our process group, so a Ctrl-\ typed there
  // (SIGQUIT) reaches it as it reaches us, and would leave its core in the user's folder
  // where we promise none. One that lives on as the user's after we end (the browser that a
  // URL opener starts) keeps our limit.
  bool core_files = false;
  // A descriptor that, once readable, means the child must not start (the caller's own pipe
  // of ending signals, say): looked at right before the start, as an interrupt's stop is, and
  // the start then fails with EINTR. -1 for none.
  int start_unless_readable = -1;
};

// Whether our process group is the foreground of our controlling terminal. A child started
// then stays in our group, whatever its spec says: the terminal's Ctrl-C and hang-up reach
// it and all it starts, and whatever it starts may ask on the terminal (ssh's passphrase, a
// credential helper), which a group of its own, in the background, could not.
[[nodiscard]] bool in_terminal_foreground();

// Adds to `actions` the closing of every descriptor above the standard three. Call it after
// the dup2 actions, for children started with posix_spawn outside `spawn`.
void close_inherited_descriptors(posix_spawn_file_actions_t& actions);

// waitpid(2) for `pid`, repeated after interrupts: the raw wait status.
[[nodiscard]] std::expected<int, IoError> wait_child(pid_t pid);

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit status 3", "signal 15 (Terminated)"
  std::string describe() const;
  static ExitStatus from_wait_status(int status);
};

// The result of running a child to completion. `out` and `err` hold what the child wrote
// to the streams that were pipes (empty for the others).
struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A started child. Moving is allowed, copying is not. Destroying a child that was not
// waited for closes our ends of its pipes and then waits for it, so no zombie is left.
class Child {
  struct Watch;

 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes, or -1 where the stream is not a pipe (or was closed).
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Writes all of `data` to the child's standard input. A child that stopped reading
  // gives an error ("Broken pipe"), never a signal.
  [[nodiscard]] std::expected<void, ProcessError> write_stdin(std::string_view data);
  // Closes our end of the child's standard input, so it reads end of file.
  void close_stdin();

  // The next line of the child's standard output, without its line feed; the last line
  // may lack one. nullopt once the output has ended, or once an interrupt has stopped the
  // child (what is left unread then is dropped).
  [[nodiscard]] std::expected<std::optional<std::string>, ProcessError> read_line();

  // Writes `input` to standard input (when a pipe) and closes it, reads standard output
  // and error (those that are pipes) to their end, all at once so that no pipe fills up,
  // and waits for the child. Once an interrupt has stopped the child, the reading ends there.
  [[nodiscard]] std::expected<ProcessOutput, ProcessError> communicate(std::string_view input = {});

  // Waits for the child to end. Once it has, later calls give the same status.
  [[nodiscard]] std::expected<ExitStatus, ProcessError> wait();
  // The status when the child has ended, nullopt while it runs; never waits.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> try_wait();

  // Sends `signal` to the child, and to the rest of its process group when it leads one,
  // unless it was already waited for.
  [[nodiscard]] std::expected<void, ProcessError> kill(int signal);

  // Stops the child as an interrupt does, with `signal` in place of SIGTERM: SIGQUIT goes on
  // as SIGTERM (the program would leave a core file), and SIGKILL is not waited out. The child
  // gets `kInterruptCleanupLimit` to end, or until `cut_fd` becomes readable (-1: no such
  // descriptor), and SIGKILL then; once it has ended, what is left of its group is killed.
  // Returns once the child has ended; `wait` then gives its status. A first signal that
  // cannot be sent is the error, and nothing is waited for.
  [[nodiscard]] std::expected<void, ProcessError> stop(int signal, int cut_fd = -1);

 private:
  friend std::expected<Child, ProcessError> spawn(const ProcessSpec& spec);
  Child() = default;
  void release();
  int stopped_fd() const;

  pid_t pid_ = -1;
  std::string name_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;  // read by read_line beyond the line it returned
  std::optional<ExitStatus> status_;
  std::shared_ptr<Watch> watch_;                    // shared with the interrupt's stop
  std::unique_ptr<InterruptCleanup> on_interrupt_;  // until the child is reaped
};

// Starts `spec`. Fails when a file for a stream cannot be opened, the program cannot be
// found or started, or the working directory cannot be entered.
[[nodiscard]] std::expected<Child, ProcessError> spawn(const ProcessSpec& spec);

// Starts `spec` and runs it to its end (see Child::communicate).
[[nodiscard]] std::expected<ProcessOutput, ProcessError> run(const ProcessSpec& spec,
                                                             std::string_view input = {});

}  // namespace qm::support
