#pragma once

// Files the program keeps and changes for the user (settings, credentials, a .gitignore line):
// the one place that locks such a file, reads what it holds now and puts the changed contents
// in its place. Two runs that save at once then each build on the other's change rather than
// dropping it, and a save through a link (a dotfiles checkout) changes the file the link names
// and keeps the link.
//
//   auto update = SavedFileUpdate::begin(path, {.limit = kLimit});  // locked, read
//   if (!update) ...                          // update.error().text() names the path and step
//   std::string next = merge(update->contents());
//   if (auto done = update->commit(next); !done) ...
//                                             // the lock goes with `update`

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/read_file.hpp"

namespace qm::support {

// Waits for an exclusive flock(2) on `fd`, asking again after an interrupted wait. The one
// way the program locks a file, whether a lock file beside a saved one or a download's own.
[[nodiscard]] std::expected<void, IoError> lock_exclusive(int fd);
// The same for a shared flock(2): many holders at once, none beside an exclusive one.
[[nodiscard]] std::expected<void, IoError> lock_shared(int fd);
// An exclusive flock(2) on `fd` if no one else holds one of either kind, without waiting:
// false when someone does.
[[nodiscard]] std::expected<bool, IoError> try_lock_exclusive(int fd);

// What a wait for a lock says, once it has lasted `after`: another run that holds the lock may
// be slow or stopped, and a run that waits without a word looks hung.
struct LockWait {
  std::function<void()> say;
  Clock* clock = nullptr;  // `default_clock()` when unset
  Clock::duration after = std::chrono::seconds(1);
};

// A flock(2), exclusive unless taken shared, held until the object goes. The lock file stays
// afterwards: removing it would let the next run lock a new file while another still holds the old
// one.
class FileLock {
 public:
  // Opens `name` in the folder open as `dir_fd` (made with mode 0600 when missing; a link or
  // anything but a regular file is refused) and waits for the lock; with `wait.say`, a wait
  // that lasts `wait.after` calls it once and goes on waiting.
  [[nodiscard]] static std::expected<FileLock, IoError> acquire(int dir_fd,
                                                                const std::filesystem::path& name,
                                                                const LockWait& wait = {});
  // The same file, opened alike, locked shared (`lock_shared`).
  [[nodiscard]] static std::expected<FileLock, IoError> acquire_shared(
      int dir_fd, const std::filesystem::path& name);
  // The same file locked exclusive without waiting (`try_lock_exclusive`): nothing when someone
  // else holds it.
  [[nodiscard]] static std::expected<std::optional<FileLock>, IoError> try_acquire(
      int dir_fd, const std::filesystem::path& name);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct SaveRules {
  std::size_t limit = 0;            // the most the current contents may hold
  mode_t mode = 0600;               // of the new file
  bool keep_mode = false;           // an existing file keeps its own permission bits instead
  Owner owner = Owner::SelfOrRoot;  // whose folders and file may be read and replaced
  bool lock = true;                 // hold ".NAME.lock" beside the file from the read on
  // Whether a link at the path is followed to the file it names. A file a repository carries
  // (a .gitignore) is not: its links are the repository's, and could lead anywhere.
  bool follow_links = true;
  // A folder above the path that the save must stay in (a project's root): the file's folder,
  // reached through whatever links, must be it or lie below it, and a link that leads out is
  // refused before anything is made, locked or written (`follow_links` is not consulted then).
  // Empty: links lead where they lead (the user's own dotfiles).
  std::filesystem::path within;
  // With `within`: the file's own folder is made (mode 0700 whatever the umask) when missing.
  bool make_folder = false;
  // Called once when the lock beside the file has been waited for a second, with the file as
  // named and the lock file.
  std::function<void(const std::filesystem::path& file, const std::filesystem::path& lock)> on_wait;
};

// A step of a save that failed or was refused.
struct SaveError {
  std::string step;                  // "read", "lock", "write", ...
  std::filesystem::path named;       // the file or folder concerned
  IoError error;                     // the system's error or the reader's refusal
  std::optional<uid_t> other_owner;  // refused: owned by neither the running user nor root
  std::filesystem::path link_to;     // where `named`, a link, leads, when that is concerned
  std::filesystem::path left;        // refused: the `within` folder that link `named` leads out
                                     // of (or folder `named`, moved out meanwhile, is no longer in)

  // "cannot {step} {named}: {error}" ("{named} (a link to {link_to})" for a link),
  // "{named} is owned by another user (uid {})", "{named} is a link to {link_to}, outside
  // {left}", or "{named} is no longer inside {left}".
  std::string text() const;
};

// One change of a saved file. `begin` takes the lock beside the file as named, follows the
// links it names to the file they end at (which need not exist), opens that file's folder and
// reads what the file holds, all on descriptors from the folder it locked (a folder renamed
// into the named one's place meanwhile changes nothing): the folder and the file are checked
// against `rules.owner`, a link on the way must be the running user's or root's whatever
// `rules.owner` says, and the reader's refusals hold (no FIFO, device or kernel file, nothing
// past `rules.limit`). With `rules.within`, every folder from that one down is opened from the
// one before it without following a link, and each link met (of a folder or of the file) is
// read on its descriptor and followed the same way: one whose target leaves `within` (an
// absolute path elsewhere, a ".." above it) is refused, named with where it leads. `commit` writes
// a temporary file in that folder and renames it over the file, removing first the temporary files
// of saves cut short more than a day ago (beside the file, and beside the link where the file was
// once saved). While one update of a file is alive, a second `begin` of it in the same process
// waits for it, as one in another process would.
class SavedFileUpdate {
 public:
  [[nodiscard]] static std::expected<SavedFileUpdate, SaveError> begin(
      const std::filesystem::path& path, const SaveRules& rules);
  // Whether `begin` of `path` would stay within `rules.within`, looked at without making,
  // locking or writing anything: the refusal `begin` would give for a link that leads out,
  // or for a folder or link it could not open. A missing folder or file passes.
  [[nodiscard]] static std::expected<void, SaveError> check_within(
      const std::filesystem::path& path, const SaveRules& rules);
  SavedFileUpdate(SavedFileUpdate&&) noexcept = default;
  SavedFileUpdate& operator=(SavedFileUpdate&&) noexcept = default;
  ~SavedFileUpdate() = default;

  // What the file holds now; nothing when there is no file yet.
  const std::optional<std::string>& contents() const { return contents_; }
  // Where the new contents go: the path as named, or the file its links end at.
  const std::filesystem::path& location() const { return location_; }

  // Whether `bytes` fit beside the file now: a temporary file of that size is written there and
  // removed, so that a full disk, a file size limit or a folder that takes no files shows before
  // the caller does anything it could not undo.
  [[nodiscard]] std::expected<void, SaveError> check_room(std::size_t bytes);

  // Makes `contents` the file's, whole and at once; the update is done afterwards.
  [[nodiscard]] std::expected<void, SaveError> commit(std::string_view contents);

 private:
  SavedFileUpdate() = default;

  SaveError failed(std::string step, IoError error) const;
  // The rest of `begin`, once the file's folder is open as `dir_` and locked: reads what the
  // file `name` there holds.
  static std::expected<SavedFileUpdate, SaveError> read_current(SavedFileUpdate update,
                                                                const std::string& name,
                                                                const SaveRules& rules);

  std::optional<FileLock> lock_;
  std::filesystem::path named_;
  UniqueFd named_dir_;  // the folder of `named_`, where a link leads elsewhere
  UniqueFd dir_;        // the folder of `location_`
  std::filesystem::path location_;
  std::optional<std::string> contents_;
  mode_t mode_ = 0600;
};

// Removes the temporary files that saves of `name` in the folder `dir_fd` leave when they are
// killed (".NAME.qm-" and eight hexadecimal digits), where they are the running user's regular
// files last changed more than a day ago; a younger one may be a save under way.
void remove_stale_temporary_files(int dir_fd, const std::filesystem::path& name);

}  // namespace qm::support
