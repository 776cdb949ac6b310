#pragma once

// What happens to SIGINT, SIGTERM, SIGHUP and SIGQUIT while a command has something to undo (a
// half-written download, a sandbox created for its own use, a child process). The signals are
// caught by a handler that only writes to a pipe; a watcher thread reads the pipe, runs every
// registered clean-up once, writes the line of each clean-up that failed or did not finish to
// standard error and ends the process with 128 + the number of the first signal. Standard error
// never holds that up: from the signal on no thread waits for it, and the lines get a bounded
// time (`stderr_end`, support/term/terminal.hpp), so a terminal nobody reads cannot keep the
// process alive.
//
// Clean-ups are local (removing files and directories of this run, stopping its children) or
// network ones (a request that removes a sandbox). A further signal, or the time limit
// `kInterruptCleanupLimit`, cuts the network clean-ups short, and their lines say what may be
// left; the local ones always run to their end, however many signals come, and a child that
// outlasts the cut is killed. Blocked transfers and waits need no checks of their own: the
// process ends around them. Work that must not be cut short halfway (`InterruptDeferral`)
// holds the end back instead. Where no thread can be started for the watcher, the signals keep
// their dispositions and the command runs without it.
//
// A signal that was ignored when the program started (`nohup`, a background job of a
// non-interactive shell) stays ignored: nothing here, nor any other listener of ours, catches it.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "support/fs/fd_io.hpp"

namespace qm::support {

inline constexpr std::chrono::seconds kInterruptCleanupLimit{10};

// The signals that end the program after its clean-ups (each with status 128 + its number).
// SIGPIPE is not among them: the entry ignores it, so a reader that goes away is a failed write.
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether `signal_number` was ignored (SIG_IGN) when the program started. The dispositions
// are read on the first call; the entry calls `note_start_signal_dispositions` before
// anything installs a handler, so that later calls answer for the start.
bool signal_ignored_at_start(int signal_number);
void note_start_signal_dispositions();

// SIGQUIT (Ctrl-\\) ends the program as the other ending signals do: status 128 + its number,
// and no core file in the user's folder, whether or not a clean-up is registered. The entry
// installs this stand-in for the default action once (unless SIGQUIT was ignored at start).
void install_quit_stand_in();
// Whether `action`, the disposition of `signal_number`, ends the program as by default: the
// default itself or the stand-in above. Code that replaces such a disposition for a while
// (a raw terminal's restore) treats both alike and puts back what it found.
bool ends_as_by_default(int signal_number, const struct sigaction& action);
// Puts the stand-in back where someone reset SIGQUIT to its default (an event loop's signal
// listener does when it goes), or keeps it unheard once the ending is settled (below); nothing
// when the entry never installed it.
void reinstall_quit_stand_in();

// A command that takes an ending signal, or a cancel of the user's (a Ctrl-C typed at a
// question), as its own way to stop has settled the status it ends with. From then on until
// the process exits the ending signals are caught and go unheard, so that a further one cannot
// end the process by its own action while it ends, and standard error is waited for only as an
// ending waits (`stderr_interrupted`). A signal ignored at start stays ignored. Only for an
// ending: nothing that a signal ought to stop may follow. The interrupt's watcher lets such
// signals go as well, and begins no clean-up for them.
void settle_ending();
bool ending_settled();
// Gives `signal_number` back `action`, a disposition that someone replaced for a while; once
// the ending is settled, an ending signal whose `action` would end the program is kept caught
// and unheard instead. Returns what it installed. Async-signal-safe.
struct sigaction put_back_disposition(int signal_number, const struct sigaction& action);

// While alive, the given signals are caught and each delivery makes `fd()` readable (one
// byte per delivery: the signal number). The previous dispositions come back on destruction.
// A signal ignored at start (or ignored now) is left alone and never shows up on the pipe.
class SignalPipe {
 public:
  explicit SignalPipe(std::initializer_list<int> signals);
  explicit SignalPipe(std::span<const int> signals);
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  ~SignalPipe();

  // -1 when the pipe could not be made (the signals then keep their dispositions).
  int fd() const { return read_end_.get(); }

  // Gives the signals their previous dispositions back now; the pipe stays open (and
  // silent) until destruction.
  void restore();

  // Makes `fd()` readable as a delivery of `signal_number` would; false when it could not.
  bool deliver(int signal_number);

 private:
  struct Saved;
  UniqueFd read_end_;
  UniqueFd write_end_;
  std::unique_ptr<Saved> saved_;
};

// One clean-up, registered for its lifetime. It runs at most once: on an interrupt (on the
// watcher's side) or through `run_now` (on the caller's), whichever comes first. An
// interrupt runs the registered clean-ups one after another, the latest registered first
// (a spinner's line goes before the sandbox it waited for), those registered while it runs
// included.
class InterruptCleanup {
 public:
  enum class Kind {
    Local,    // runs to its end before the process ends, whatever comes
    Network,  // cut short by a further signal or the time limit, and then not waited for
  };

  // `run` returns true when it succeeded; `failure_line` (without a line end) is written when
  // it fails or, for a network clean-up, is cut short or never starts; an empty one writes
  // nothing.
  InterruptCleanup(std::function<bool()> run, std::string failure_line, Kind kind = Kind::Local);
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  // Unregisters. A clean-up that an interrupt has not started yet never runs afterwards;
  // one that is running is waited for (the process then ends meanwhile).
  ~InterruptCleanup();

  // Runs the clean-up here unless it ran already; its result (or that of the earlier run).
  bool run_now();

  // Replaces `failure_line`, for what became known after registering (the ID of a sandbox
  // whose create request was sent first); safe while an interrupt is under way.
  void set_failure_line(std::string failure_line);

  // Hands `failure_line` to `say`, for an owner that says itself that the clean-up failed. The
  // line is said once: an interrupt whose ending comes later, or while `say` runs (it waits a
  // little for it), says nothing of it, and one whose ending took the line first has it said
  // there, and `say` is not called. False then, or when there is no line.
  bool say_failure_line(const std::function<void(const std::string& line)>& say);

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Whether the ending signals are caught now by the watcher that runs the clean-ups: false
// while nothing is registered, and where no thread could be started for the watcher. A child
// started outside our process group gets a terminal's Ctrl-C only through the watcher.
bool interrupts_watched();

// Hands the watcher `signal_number`, an ending signal that the caller took with a SignalPipe
// of its own, as if the watcher had caught it: the clean-ups run and the process ends with its
// status, and signals that come later are further ones. False where the watcher does not run
// (see above).
bool interrupt_with(int signal_number);

// Whether an interrupt's clean-up has begun, or a signal that begins one has been delivered:
// the process is ending. Cheap enough to ask before each step of a long run.
bool interrupt_under_way();

// Whether the calling thread must start no request now: an interrupt is under way and the
// thread is running none of its clean-ups. The command's threads run on while the clean-ups
// do (a wait that a stopped child or a reply ends goes on to the next step); the HTTP client
// refuses their requests then, so that nothing new is sent after the signal, while the
// clean-ups' own requests (a sandbox's removal) go ahead.
bool new_requests_refused();

// During an interrupt, a descriptor that becomes readable once the clean-ups are cut short
// (a further signal came, or the time limit passed); -1 outside one. A local clean-up that
// waits on something that may never end (a child that ignores SIGTERM) stops waiting then.
int interrupt_cut_fd();

// Once an interrupt's clean-up has begun, the calling thread waits here for the process to
// end, so that what it would start next (a request, a copy) is never started. Returns at
// once otherwise.
void halt_if_interrupted();

// Work that must not be cut short halfway, such as copying new contents into a file in place.
// While one is alive, an interrupt still runs the clean-ups but ends the process only once it is
// over, whatever further signals come and however long it takes; `line` (without a line end)
// goes to standard error as soon as an interrupt meets it. An interrupt under way before the
// work begins halts the calling thread in the constructor (`halt_if_interrupted`), and one that
// came during the work halts it in the destructor, so the program ends with the interrupt's
// status either way.
class InterruptDeferral {
 public:
  explicit InterruptDeferral(std::string line);
  InterruptDeferral(const InterruptDeferral&) = delete;
  InterruptDeferral& operator=(const InterruptDeferral&) = delete;
  ~InterruptDeferral();

 private:
  std::uint64_t id_ = 0;
};

// A path this process creates for its own use (a temporary file, a directory it makes and
// fills), removed should an interrupt come before the owner is done with it. The removal is
// registered before the path exists, and the creation and an interrupt's removal take
// turns, so that an interrupt at any moment leaves nothing of ours behind and never removes
// a path that someone else made first under the same name.
//
//   InterruptRemovedPath temp(dir / name);          // registered; nothing exists yet
//   const int fd = temp.create([&] {
//     return ::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
//   });
//   if (fd < 0) ...                                 // errno says why; nothing to remove
//   ... write ...
//   temp.keep([&] { return ::rename(temp.path().c_str(), target.c_str()) == 0; });
//
// Without `keep`, the path goes when the object does (on a failure path, say). `Tree`
// removes a directory with everything in it, for a destination directory that this run
// made. See also `TempFile` (support/fs/temp_file.hpp) for a file under a random name.
class InterruptRemovedPath {
 public:
  enum class Kind { File, Tree };

  // `failure_line` as for `InterruptCleanup`: written when an interrupt's removal fails.
  explicit InterruptRemovedPath(std::filesystem::path path, Kind kind = Kind::File,
                                std::string failure_line = {});
  InterruptRemovedPath(const InterruptRemovedPath&) = delete;
  InterruptRemovedPath& operator=(const InterruptRemovedPath&) = delete;
  // Removes the path when this object created it and it was not kept.
  ~InterruptRemovedPath();

  const std::filesystem::path& path() const;

  // Runs `make`, which creates the path exclusively (O_EXCL, mkdir) and returns a
  // non-negative value (a descriptor, 0) when it did, or -1 with errno set. The path counts
  // as this object's only when `make` succeeded. Once an interrupt's removal has run, `make`
  // is not called and the result is -1 with errno EINTR.
  int create(const std::function<int()>& make);
  bool created() const;

  // Runs `step` (a rename to the final name, say; none means nothing to do) and, when it
  // succeeds, keeps the path: it is no longer removed, on an interrupt or by the destructor.
  // False with errno set when `step` failed, or EINTR when an interrupt's removal ran first.
  bool keep(const std::function<bool()>& step = {});

  // Removes the path now (when created and not kept); true when nothing of ours remains.
  bool remove_now();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<InterruptCleanup> cleanup_;
};

}  // namespace qm::support
