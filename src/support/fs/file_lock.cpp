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

// A walk down from a root folder on descriptors. Each folder is opened from the one before it
// without following a link; a link met on the way is read on its own descriptor and its target
// walked the same way, so a name renamed or swapped meanwhile can lead nowhere but where the
// walk itself goes. ".." goes back to the folder the walk came from. A link whose target leaves
// the root (an absolute path not below it, a ".." above it) is refused, named with where it
// leads.
class ConfinedWalk {
 public:
  // The root is taken as given, its own links followed: the caller chose it.
  static std::expected<ConfinedWalk, SaveError> open(const fs::path& root) {
    auto dir = open_directory(root, OpenRules{.follow_links = true});
    if (!dir) return std::unexpected(SaveError{"open the folder", root, std::move(dir.error()), {}});
    ConfinedWalk walk;
    walk.root_ = root.lexically_normal();
    walk.folders_.push_back(std::move(*dir));
    return walk;
  }

  int fd() const { return folders_.back().get(); }
  fs::path here() const {
    fs::path path = root_;
    for (const auto& name : names_) path /= name;
    return path;
  }
  std::size_t depth() const { return names_.size(); }

  // Walks `parts` from here, entering each as a folder but the last, whose links are followed
  // until it names no link; that name (in the folder the walk is in then) is returned, whether
  // or not anything is there.
  std::expected<std::string, SaveError> follow(std::vector<std::string> parts) {
    struct Part {
      std::string name;
      int from = -1;  // the link whose target it comes from, an index of `links`
    };
    struct Link {
      fs::path path;
      fs::path leads_to;
    };
    std::vector<Link> links;
    std::deque<Part> pending;
    for (auto& name : parts) pending.push_back(Part{std::move(name)});
    auto leads_out = [&](const Link& link) {
      return std::unexpected(SaveError{
          "read", link.path, IoError::from_errno(EXDEV), {}, link.leads_to, root_});
    };
    while (!pending.empty()) {
      Part part = std::move(pending.front());
      pending.pop_front();
      if (part.name == "..") {
        if (names_.empty()) {
          if (part.from < 0) return std::unexpected(SaveError{"read", here(), IoError::from_errno(EXDEV), {}});
          return leads_out(links[static_cast<std::size_t>(part.from)]);
        }
        names_.pop_back();
        folders_.pop_back();
        if (pending.empty()) break;
        continue;
      }
      const fs::path at = here() / part.name;
      const bool last = pending.empty();
      UniqueFd entry(::openat(fd(), part.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!entry.valid()) {
        if (last && errno == ENOENT) return part.name;
        return std::unexpected(SaveError{last ? "read" : "open the folder", at, IoError::last(), {}});
      }
      if (::fstat(entry.get(), &st) != 0)
        return std::unexpected(SaveError{"read", at, IoError::last(), {}});
      if (S_ISLNK(st.st_mode)) {
        if (links.size() == static_cast<std::size_t>(kMaxLinkHops))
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
        const fs::path target(text);
        const int from = static_cast<int>(links.size());
        links.push_back(Link{at, shown_normal(target.is_absolute() ? target : here() / target)});
        std::vector<std::string> next = parts_of(target);
        if (target.is_absolute()) {
          // Below the root only when it spells the root's own path first.
          const std::vector<std::string> root_parts = parts_of(root_);
          if (next.size() < root_parts.size() ||
              !std::equal(root_parts.begin(), root_parts.end(), next.begin()))
            return leads_out(links.back());
          next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
          folders_.resize(1);
          names_.clear();
        }
        if (next.empty() && last)
          return std::unexpected(SaveError{"read", at, IoError::from_errno(EISDIR), {}});
        for (auto it = next.rbegin(); it != next.rend(); ++it)
          pending.push_front(Part{std::move(*it), from});
        continue;
      }
      if (last) return part.name;
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(SaveError{"open the folder", at, IoError::from_errno(ENOTDIR), {}});
      if (auto entered = enter(part.name); !entered) return std::unexpected(entered.error());
    }
    // The walk ended on a folder (a ".." last, a link to one): no file's name.
    return std::unexpected(SaveError{"read", here(), IoError::from_errno(EISDIR), {}});
  }

  // Enters the folder `name` here, which must be no link.
  std::expected<void, SaveError> enter(const std::string& name) {
    auto dir = open_directory(name, OpenRules{.follow_links = false, .dir_fd = fd()});
    if (!dir)
      return std::unexpected(SaveError{"open the folder", here() / name, std::move(dir.error()), {}});
    folders_.push_back(std::move(*dir));
    names_.push_back(name);
    return {};
  }

  // Makes the folder `name` here, mode 0700 whatever the umask; one made meanwhile is taken.
  std::expected<void, SaveError> make(const std::string& name) {
    const fs::path at = here() / name;
    if (::mkdirat(fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(SaveError{"create the folder", at, IoError::last(), {}});
    if (auto entered = enter(name); !entered) return entered;
    struct stat st {};
    if (::fstat(fd(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 &&
        ::fchmod(fd(), 0700) != 0)
      return std::unexpected(SaveError{"create the folder", at, IoError::last(), {}});
    return {};
  }

 private:
  ConfinedWalk() = default;
  fs::path root_;
  std::vector<UniqueFd> folders_;  // the root, then each folder entered
  std::vector<std::string> names_;
};

// The walk into the folder of `path`, which lies below `rules.within`. A missing last folder
// is made when `make`, else the walk stops above it and `missing` says so.
std::expected<ConfinedWalk, SaveError> walk_to_folder(const fs::path& path, const SaveRules& rules,
                                                      bool make, bool* missing) {
  const fs::path relative = path.lexically_normal().lexically_relative(rules.within.lexically_normal());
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
  auto folder = walk->follow({parts.begin(), parts.end() - 1});
  if (!folder) return std::unexpected(std::move(folder.error()));
  struct stat st {};
  if (::fstatat(walk->fd(), folder->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    if (!make) {
      *missing = true;
      return walk;
    }
    if (auto made = walk->make(*folder); !made) return std::unexpected(std::move(made.error()));
    return walk;
  }
  if (auto entered = walk->enter(*folder); !entered)
    return std::unexpected(std::move(entered.error()));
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
  auto name = walk->follow({path.filename().string()});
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
    auto followed = walk->follow({path.filename().string()});
    if (!followed) return std::unexpected(std::move(followed.error()));
    const std::string name = std::move(*followed);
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
