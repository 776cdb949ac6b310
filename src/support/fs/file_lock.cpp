#include "support/fs/file_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include "support/fs/atomic_file.hpp"

namespace qm::support {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempInfix = ".qm-";
constexpr std::size_t kTempSuffixDigits = 8;
constexpr auto kStaleAfter = std::chrono::hours(24);
// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;
// How often a walk looks again at a name that changed between two looks (swapped meanwhile).
constexpr int kMaxRetries = 100;

// The folder, opened with its link followed once and checked on its descriptor.
std::expected<UniqueFd, SaveError> open_folder(const fs::path& folder, Owner owner) {
  auto dir = open_directory(folder, OpenRules{.follow_links = true});
  if (!dir)
    return std::unexpected(SaveError{"open the folder", folder, std::move(dir.error()), {}});
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0)
    return std::unexpected(SaveError{"open the folder", folder, IoError::last(), {}});
  if (!owned_as(st, owner))
    return std::unexpected(
        SaveError{"open the folder", folder, IoError::from_errno(EPERM), st.st_uid});
  return std::move(*dir);
}

bool is_temporary_name(std::string_view entry, std::string_view name) {
  const std::size_t prefix = 1 + name.size() + kTempInfix.size();
  if (entry.size() != prefix + kTempSuffixDigits || !entry.starts_with('.') ||
      entry.substr(1, name.size()) != name ||
      entry.substr(1 + name.size(), kTempInfix.size()) != kTempInfix)
    return false;
  for (char c : entry.substr(prefix)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string SaveError::text() const {
  if (other_owner)
    return fmt::format("{} is owned by another user (uid {})", named.string(), *other_owner);
  if (!left.empty() && link_to.empty())
    return fmt::format("{} is no longer inside {}", named.string(), left.string());
  if (!left.empty())
    return fmt::format("{} is a link to {}, outside {}", named.string(), link_to.string(),
                       left.string());
  if (!link_to.empty())
    return fmt::format("cannot {} {} (a link to {}): {}", step, named.string(), link_to.string(),
                       error.text());
  return fmt::format("cannot {} {}: {}", step, named.string(), error.text());
}

SaveError SavedFileUpdate::failed(std::string step, IoError error) const {
  return SaveError{
      std::move(step), named_, std::move(error), {}, location_ == named_ ? fs::path() : location_};
}

namespace {

// flock(2), asked again after an interrupted wait.
std::expected<void, IoError> flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

// A lock file in the folder open as `dir_fd`, made with mode 0600 when missing; a link or
// anything but a regular file is refused.
std::expected<UniqueFd, IoError> open_lock_file(int dir_fd, const fs::path& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    IoError refused = IoError::other("not a regular file");
    refused.code = std::error_code(ENODEV, std::generic_category());
    return std::unexpected(std::move(refused));
  }
  // A umask that takes the owner's own bits (277, 777) would leave a lock file that no later
  // run of ours could open; the mode is set on the descriptor. This run holds the lock either
  // way.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) {
    [[maybe_unused]] const int changed = ::fchmod(fd.get(), 0600);
  }
  return fd;
}

}  // namespace

std::expected<void, IoError> lock_exclusive(int fd) {
  return flock_retrying(fd, LOCK_EX);
}

std::expected<void, IoError> lock_shared(int fd) {
  return flock_retrying(fd, LOCK_SH);
}

std::expected<bool, IoError> try_lock_exclusive(int fd) {
  if (auto locked = flock_retrying(fd, LOCK_EX | LOCK_NB); !locked) {
    if (locked.error().code == std::errc::operation_would_block) return false;
    return std::unexpected(locked.error());
  }
  return true;
}

std::expected<FileLock, IoError> FileLock::acquire(int dir_fd, const fs::path& name,
                                                   const LockWait& wait) {
  auto fd = open_lock_file(dir_fd, name);
  if (!fd) return std::unexpected(fd.error());
  if (wait.say) {
    // Asked again at short intervals until the wait is worth a word; then a plain wait.
    constexpr auto kPoll = std::chrono::milliseconds(50);
    Clock& clock = wait.clock ? *wait.clock : default_clock();
    const auto deadline = clock.deadline_after(wait.after);
    for (;;) {
      auto locked = try_lock_exclusive(fd->get());
      if (!locked) return std::unexpected(locked.error());
      if (*locked) return FileLock(std::move(*fd));
      if (clock.is_past(deadline)) break;
      clock.sleep_for(kPoll);
    }
    wait.say();
  }
  if (auto locked = lock_exclusive(fd->get()); !locked) return std::unexpected(locked.error());
  return FileLock(std::move(*fd));
}

std::expected<FileLock, IoError> FileLock::acquire_shared(int dir_fd, const fs::path& name) {
  auto fd = open_lock_file(dir_fd, name);
  if (!fd) return std::unexpected(fd.error());
  if (auto locked = lock_shared(fd->get()); !locked) return std::unexpected(locked.error());
  return FileLock(std::move(*fd));
}

std::expected<std::optional<FileLock>, IoError> FileLock::try_acquire(int dir_fd,
                                                                      const fs::path& name) {
  auto fd = open_lock_file(dir_fd, name);
  if (!fd) return std::unexpected(fd.error());
  auto locked = try_lock_exclusive(fd->get());
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

void remove_stale_temporary_files(int dir_fd, const fs::path& name) {
  // The listing gets a descriptor of its own; closedir closes it.
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  const std::string own = name.string();
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name(entry->d_name, own)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - changed > kStaleAfter) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

namespace {

// Whether the folder open as `dir_fd` may hold a file saved under `owner`'s rule.
std::expected<void, SaveError> check_folder_owner(int dir_fd, const fs::path& folder, Owner owner) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0)
    return std::unexpected(SaveError{"open the folder", folder, IoError::last(), {}});
  if (!owned_as(st, owner))
    return std::unexpected(
        SaveError{"open the folder", folder, IoError::from_errno(EPERM), st.st_uid});
  return {};
}

// The lock of `path`, ".NAME.lock" in its folder open as `dir_fd`.
std::expected<FileLock, SaveError> lock_beside(int dir_fd, const fs::path& folder,
                                               const fs::path& path, const SaveRules& rules) {
  const fs::path lock_name = "." + path.filename().string() + ".lock";
  const fs::path lock_path = folder / lock_name;
  LockWait wait;
  if (rules.on_wait) wait.say = [&] { rules.on_wait(path, lock_path); };
  auto lock = FileLock::acquire(dir_fd, lock_name, wait);
  if (!lock) return std::unexpected(SaveError{"lock", lock_path, std::move(lock.error()), {}});
  return std::move(*lock);
}

// The path with no "." or ".." that it would name if no part of it were a link, for messages.
fs::path shown_normal(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The parts of a path or a link's text, in order, without empty ones and ".".
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (!name.empty() && name != ".") parts.push_back(std::move(name));
  }
  return parts;
}

// A walk from a root folder on descriptors. Each folder is opened from the one before it
// without following a link; a link met on the way is read on its own descriptor and its target
// walked the same way (an absolute one from "/"), so a name renamed or swapped meanwhile can
// lead nowhere but where the walk itself goes. Where the walk ends must be the root or a folder
// below it, as the folders themselves say (their ".." up to the root), whatever way the links
// took there: one that ends elsewhere is refused, naming the first link of the way and where
// it led.
class ConfinedWalk {
 public:
  // The root is taken as given, its own links followed: the caller chose it.
  static std::expected<ConfinedWalk, SaveError> open(const fs::path& root) {
    auto dir = open_directory(root, OpenRules{.follow_links = true});
    if (!dir)
      return std::unexpected(SaveError{"open the folder", root, std::move(dir.error()), {}});
    ConfinedWalk walk;
    if (::fstat(dir->get(), &walk.root_st_) != 0)
      return std::unexpected(SaveError{"open the folder", root, IoError::last(), {}});
    walk.root_ = shown_normal(root);
    walk.here_ = walk.root_;
    walk.fd_ = std::move(*dir);
    return walk;
  }

  int fd() const { return fd_.get(); }
  // The folder the walk is in, as the way there spells it.
  const fs::path& here() const { return here_; }

  // What a walk does with the last part of its path.
  enum class Last {
    Name,        // follows its links until it names no link, and returns that name
    Folder,      // enters it as a folder; returns its name, not entered, when it is missing
    MakeFolder,  // enters it as a folder, made (mode 0700 whatever the umask) when missing
  };
  struct Stop {
    std::string name;  // the last part's name, in the folder where the walk is
    bool entered = false;
  };

  // Walks `parts` from here, entering each as a folder but the last, which `last_part` decides.
  std::expected<Stop, SaveError> follow(std::vector<std::string> parts, Last last_part) {
    auto stop = walk(std::move(parts), last_part);
    // A link that led out and then to nothing a save could use (a device, a file where a
    // folder should be, a folder that is missing) is named as the link out it is.
    if (!stop && !first_link_.empty() && !stop.error().named.empty() && !beneath())
      return std::unexpected(SaveError{
          "read", first_link_, IoError::from_errno(EXDEV), {}, stop.error().named, root_});
    if (!stop) return stop;
    // Where the file goes (or the folder is made): below the root, or refused.
    const bool inside = beneath();
    if (!inside && !first_link_.empty()) {
      const fs::path led_to = stop->entered || stop->name.empty() ? here_ : here_ / stop->name;
      return std::unexpected(
          SaveError{"read", first_link_, IoError::from_errno(EXDEV), {}, led_to, root_});
    }
    // No link led out: the folder itself was moved out meanwhile.
    if (!inside)
      return std::unexpected(SaveError{"read", here_, IoError::from_errno(EXDEV), {}, {}, root_});
    return stop;
  }

 private:
  ConfinedWalk() = default;

  // Gives the folder `name` here, just made, mode 0700 whatever the umask took away (under 777
  // it could not even be opened to be filled): through a descriptor that needs no permission on
  // the folder, whose /proc name leads to it.
  std::expected<void, IoError> make_private(const std::string& name) const {
    UniqueFd made(::openat(fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!made.valid() || ::fstat(made.get(), &st) != 0) return std::unexpected(IoError::last());
    if ((st.st_mode & 07777) == 0700 || st.st_uid != ::geteuid()) return {};
    if (::chmod(fmt::format("/proc/self/fd/{}", made.get()).c_str(), 0700) != 0)
      return std::unexpected(IoError::last());
    return {};
  }

  // Enters `dir`, the folder `name` of the current one ("..": its parent).
  void enter(UniqueFd dir, const std::string& name) {
    fd_ = std::move(dir);
    here_ = name == ".." ? (here_.has_relative_path() ? here_.parent_path() : here_) : here_ / name;
  }

  // Whether the folder the walk is in is the root or lies below it: its parents, looked up
  // through "..", lead to the root before they reach "/".
  bool beneath() const {
    UniqueFd at(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
    for (int up = 0; at.valid() && up < 4096; ++up) {
      struct stat st {};
      if (::fstat(at.get(), &st) != 0) return false;
      if (st.st_dev == root_st_.st_dev && st.st_ino == root_st_.st_ino) return true;
      UniqueFd parent(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat parent_st {};
      if (!parent.valid() || ::fstat(parent.get(), &parent_st) != 0) return false;
      if (parent_st.st_dev == st.st_dev && parent_st.st_ino == st.st_ino) return false;  // "/"
      at = std::move(parent);
    }
    return false;
  }

  std::expected<Stop, SaveError> walk(std::vector<std::string> parts, Last last_part) {
    first_link_.clear();
    std::deque<std::string> pending(std::make_move_iterator(parts.begin()),
                                    std::make_move_iterator(parts.end()));
    int links = 0;
    // A name swapped between two looks at it is looked at again, a bounded number of times.
    int retries = 0;
    while (!pending.empty()) {
      std::string name = std::move(pending.front());
      pending.pop_front();
      const bool last = pending.empty();
      const fs::path at = here_ / name;
      if (!last || last_part != Last::Name) {
        // A folder is opened in one step, so that what is checked is what is entered.
        UniqueFd dir(::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.valid()) {
          enter(std::move(dir), name);
          if (last) return Stop{name, true};
          continue;
        }
        const int err = errno;
        if (err == ENOENT && last && last_part == Last::Folder) return Stop{name, false};
        if (err == ENOENT && last && last_part == Last::MakeFolder) {
          // Made only below the root: a link swapped in since the caller's look may have led
          // the walk elsewhere, where `follow` refuses it with nothing made.
          if (!beneath()) return Stop{name, false};
          if (::mkdirat(fd(), name.c_str(), 0700) == 0) {
            if (auto mode = make_private(name); !mode)
              return std::unexpected(
                  SaveError{"create the folder", at, std::move(mode.error()), {}});
          } else if (errno != EEXIST) {
            return std::unexpected(SaveError{"create the folder", at, IoError::last(), {}});
          }
          if (++retries > kMaxRetries)
            return std::unexpected(
                SaveError{"create the folder", at, IoError::from_errno(EAGAIN), {}});
          pending.push_front(std::move(name));
          continue;
        }
        if (err != ENOTDIR && err != ELOOP)
          return std::unexpected(SaveError{"open the folder", at, IoError::from_errno(err), {}});
      }
      UniqueFd entry(::openat(fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!entry.valid()) {
        if (last && errno == ENOENT && last_part == Last::Name) return Stop{name, false};
        return std::unexpected(SaveError{
            last && last_part == Last::Name ? "read" : "open the folder", at, IoError::last(), {}});
      }
      if (::fstat(entry.get(), &st) != 0)
        return std::unexpected(SaveError{"read", at, IoError::last(), {}});
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinkHops)
          return std::unexpected(SaveError{"read", at, IoError::from_errno(ELOOP), {}});
        // Anyone else's link could lead the save to any file of ours.
        if (!owned_as(st, Owner::SelfOrRoot))
          return std::unexpected(SaveError{"read", at, IoError::from_errno(EPERM), st.st_uid});
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1,
                         '\0');
        const ssize_t n = ::readlinkat(entry.get(), "", text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size())
          return std::unexpected(SaveError{
              "read", at, n < 0 ? IoError::last() : IoError::from_errno(ENAMETOOLONG), {}});
        text.resize(static_cast<std::size_t>(n));
        if (first_link_.empty()) first_link_ = at;
        const fs::path target(text);
        std::vector<std::string> next = parts_of(target);
        if (target.is_absolute()) {
          UniqueFd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (!top.valid())
            return std::unexpected(SaveError{"open the folder", "/", IoError::last(), {}});
          fd_ = std::move(top);
          here_ = "/";
        }
        if (next.empty() && last) {
          if (last_part != Last::Name) return Stop{{}, true};
          return std::unexpected(SaveError{"read", at, IoError::from_errno(EISDIR), {}});
        }
        for (auto it = next.rbegin(); it != next.rend(); ++it) pending.push_front(std::move(*it));
        continue;
      }
      // A ".." last names a folder, not a file.
      if (name == "..")
        return std::unexpected(SaveError{"read", at, IoError::from_errno(EISDIR), {}});
      if (last && last_part == Last::Name) return Stop{name, false};
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(SaveError{"open the folder", at, IoError::from_errno(ENOTDIR), {}});
      // A folder again since the open above: looked at once more.
      if (++retries > kMaxRetries)
        return std::unexpected(SaveError{"open the folder", at, IoError::from_errno(EAGAIN), {}});
      pending.push_front(std::move(name));
    }
    // The walk ended on a folder (a ".." last, a link to one): no file's name.
    if (last_part != Last::Name) return Stop{{}, true};
    return std::unexpected(SaveError{"read", here_, IoError::from_errno(EISDIR), {}});
  }

  fs::path root_;
  struct stat root_st_ {};
  UniqueFd fd_;
  fs::path here_;
  fs::path first_link_;  // of the latest `follow`
};

// The walk into the folder of `path`, which lies below `rules.within`. A missing last folder
// is made when `make`, else the walk stops above it and `missing` says so.
std::expected<ConfinedWalk, SaveError> walk_to_folder(const fs::path& path, const SaveRules& rules,
                                                      bool make, bool* missing) {
  const fs::path relative =
      path.lexically_normal().lexically_relative(rules.within.lexically_normal());
  const std::vector<std::string> parts = parts_of(relative);
  if (parts.empty() || parts.front() == ".." || relative.is_absolute())
    return std::unexpected(SaveError{"read", path, IoError::from_errno(EXDEV), {}});
  auto walk = ConfinedWalk::open(rules.within);
  if (!walk) {
    // A root that is no folder: the folder to be made in it is what fails.
    if (make && parts.size() > 1) {
      walk.error().step = "create the folder";
      walk.error().named /= parts.front();
    }
    return walk;
  }
  if (parts.size() == 1) return walk;
  auto stop = walk->follow({parts.begin(), parts.end() - 1},
                           make ? ConfinedWalk::Last::MakeFolder : ConfinedWalk::Last::Folder);
  if (!stop) return std::unexpected(std::move(stop.error()));
  if (!stop->entered) {
    *missing = true;
    return walk;
  }
  return walk;
}

}  // namespace

std::expected<void, SaveError> SavedFileUpdate::check_within(const fs::path& path,
                                                             const SaveRules& rules) {
  if (rules.within.empty()) return {};
  bool missing = false;
  auto walk = walk_to_folder(path, rules, false, &missing);
  if (!walk) return std::unexpected(std::move(walk.error()));
  if (missing) return {};
  auto name = walk->follow({path.filename().string()}, ConfinedWalk::Last::Name);
  if (!name) return std::unexpected(std::move(name.error()));
  return {};
}

std::expected<SavedFileUpdate, SaveError> SavedFileUpdate::begin(const fs::path& path,
                                                                 const SaveRules& rules) {
  SavedFileUpdate update;
  update.named_ = path;
  if (!rules.within.empty()) {
    // A look first, so that a link leading out leaves no folder or lock file behind either.
    if (auto fits = check_within(path, rules); !fits && !fits.error().left.empty())
      return std::unexpected(std::move(fits.error()));
    bool missing = false;
    auto walk = walk_to_folder(path, rules, rules.make_folder, &missing);
    if (!walk) return std::unexpected(std::move(walk.error()));
    if (missing)
      return std::unexpected(
          SaveError{"open the folder", directory_of(path), IoError::from_errno(ENOENT), {}});
    const fs::path named_folder = walk->here();
    if (auto owned = check_folder_owner(walk->fd(), named_folder, rules.owner); !owned)
      return std::unexpected(std::move(owned.error()));
    UniqueFd named_dir(::fcntl(walk->fd(), F_DUPFD_CLOEXEC, 0));
    if (!named_dir.valid())
      return std::unexpected(SaveError{"open the folder", named_folder, IoError::last(), {}});
    if (rules.lock) {
      auto lock = lock_beside(named_dir.get(), named_folder, path, rules);
      if (!lock) return std::unexpected(std::move(lock.error()));
      update.lock_ = std::move(*lock);
    }
    auto followed = walk->follow({path.filename().string()}, ConfinedWalk::Last::Name);
    if (!followed) return std::unexpected(std::move(followed.error()));
    const std::string name = std::move(followed->name);
    update.location_ = walk->here() / name;
    if (walk->here() != named_folder) {
      if (auto owned = check_folder_owner(walk->fd(), walk->here(), rules.owner); !owned)
        return std::unexpected(std::move(owned.error()));
      update.named_dir_ = std::move(named_dir);
      update.dir_.reset(::fcntl(walk->fd(), F_DUPFD_CLOEXEC, 0));
    } else {
      update.dir_ = std::move(named_dir);
    }
    if (!update.dir_.valid())
      return std::unexpected(SaveError{"open the folder", walk->here(), IoError::last(), {}});
    return read_current(std::move(update), name, rules);
  }
  // The lock lies beside the file as named: the folder a link leads to (a dotfiles checkout,
  // /dev) gets nothing of ours but the file itself.
  const fs::path named_folder = directory_of(path);
  auto named_dir = open_folder(named_folder, rules.owner);
  if (!named_dir) return std::unexpected(std::move(named_dir.error()));
  if (rules.lock) {
    auto lock = lock_beside(named_dir->get(), named_folder, path, rules);
    if (!lock) return std::unexpected(std::move(lock.error()));
    update.lock_ = std::move(*lock);
  }

  // The links are followed from the folder just opened and locked, each read on a descriptor
  // and each next folder opened from the one before: whatever is renamed meanwhile, the file
  // read and replaced is the one these links name. A link is followed only when it is ours or
  // root's, whoever owns its folder: anyone else's (a .gitignore in a folder anyone may write)
  // could lead the save to any file we may change.
  update.location_ = path;
  fs::path name = path.filename();
  UniqueFd hop_dir;  // the folder of `location_`, once a link has led out of the named one
  for (int hops = 0;; ++hops) {
    const int at = hop_dir.valid() ? hop_dir.get() : named_dir->get();
    UniqueFd link(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link.valid() || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (!rules.follow_links) {
      IoError refused = IoError::other("a symbolic link, which is not followed here");
      refused.code = std::error_code(ELOOP, std::generic_category());
      return std::unexpected(SaveError{"read", path, std::move(refused), {}});
    }
    if (hops == kMaxLinkHops)
      return std::unexpected(SaveError{"read", path, IoError::from_errno(ELOOP), {}});
    if (!owned_as(st, Owner::SelfOrRoot))
      return std::unexpected(
          SaveError{"read", update.location_, IoError::from_errno(EPERM), st.st_uid});
    std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", to.data(), to.size());
    if (n < 0 || static_cast<std::size_t>(n) >= to.size())
      return std::unexpected(SaveError{"read",
                                       update.location_,
                                       n < 0 ? IoError::last() : IoError::from_errno(ENAMETOOLONG),
                                       {}});
    to.resize(static_cast<std::size_t>(n));
    const fs::path target(to);
    update.location_ = target.is_absolute() ? target : update.location_.parent_path() / target;
    name = target.filename();
    if (name.empty() || name == "." || name == "..")
      return std::unexpected(SaveError{"read", path, IoError::from_errno(EISDIR), {}});
    const fs::path folder = target.parent_path();
    UniqueFd next;
    if (folder.empty()) {
      next.reset(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    } else {
      auto opened = open_directory(folder, OpenRules{.dir_fd = at});
      if (!opened)
        return std::unexpected(SaveError{
            "open the folder", directory_of(update.location_), std::move(opened.error()), {}});
      next = std::move(*opened);
    }
    if (!next.valid())
      return std::unexpected(
          SaveError{"open the folder", directory_of(update.location_), IoError::last(), {}});
    hop_dir = std::move(next);
  }
  if (!hop_dir.valid()) {
    update.dir_ = std::move(*named_dir);
  } else {
    struct stat st {};
    if (::fstat(hop_dir.get(), &st) != 0)
      return std::unexpected(
          SaveError{"open the folder", directory_of(update.location_), IoError::last(), {}});
    if (!owned_as(st, rules.owner))
      return std::unexpected(SaveError{"open the folder", directory_of(update.location_),
                                       IoError::from_errno(EPERM), st.st_uid});
    update.dir_ = std::move(hop_dir);
    update.named_dir_ = std::move(*named_dir);
  }

  return read_current(std::move(update), name.string(), rules);
}

std::expected<SavedFileUpdate, SaveError> SavedFileUpdate::read_current(SavedFileUpdate update,
                                                                        const std::string& name,
                                                                        const SaveRules& rules) {
  // The name is no link now (a link put there since would be refused): what is read is what
  // the rename replaces.
  auto file = open_regular_file(
      name, OpenRules{.follow_links = false, .owner = Owner::Anyone, .dir_fd = update.dir_.get()});
  if (!file) {
    if (is_absent(file.error())) {
      update.mode_ = rules.mode;
      return update;
    }
    return std::unexpected(update.failed("read", std::move(file.error())));
  }
  if (!owned_as(file->st, rules.owner))
    return std::unexpected(
        SaveError{"read", update.location_, IoError::from_errno(EPERM), file->st.st_uid});
  update.mode_ = rules.keep_mode ? (file->st.st_mode & 07777) : rules.mode;
  auto contents = read_whole(*file, rules.limit);
  if (!contents) return std::unexpected(update.failed("read", std::move(contents.error())));
  update.contents_ = std::move(*contents);
  return update;
}

std::expected<void, SaveError> SavedFileUpdate::check_room(std::size_t bytes) {
  auto fail = [&](IoError e) { return std::unexpected(failed("write", std::move(e))); };
  // Never committed: the writer removes its temporary file when it goes.
  auto writer = StreamingFileWriter::replace_in(dir_.get(), location_.filename(), mode_);
  if (!writer) return fail(std::move(writer.error()));
  const std::string block(std::min<std::size_t>(bytes, 1 << 16), '\0');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    if (auto written = writer->write(std::string_view(block).substr(0, n)); !written)
      return fail(std::move(written.error()));
    left -= n;
  }
  return {};
}

std::expected<void, SaveError> SavedFileUpdate::commit(std::string_view contents) {
  const fs::path name = location_.filename();
  remove_stale_temporary_files(dir_.get(), name);
  if (named_dir_.valid()) remove_stale_temporary_files(named_dir_.get(), named_.filename());
  auto fail = [&](IoError e) { return std::unexpected(failed("write", std::move(e))); };
  auto writer = StreamingFileWriter::replace_in(dir_.get(), name, mode_);
  if (!writer) return fail(std::move(writer.error()));
  if (auto written = writer->write(contents); !written) return fail(std::move(written.error()));
  if (auto done = writer->commit(); !done) return fail(std::move(done.error()));
  return {};
}

}  // namespace qm::support
