#include "support/fs/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/fs/read_file.hpp"

namespace qm::support {

namespace {

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9e3779b97f4a7c15ULL ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

// Folder descriptors the walk keeps open; the others are opened again from a child (its "..")
// when the walk comes back to them.
constexpr std::size_t kOpenFolders = 16;
// Below this many descriptors a process may open, the walk counts those still free.
constexpr rlim_t kFewDescriptors = 256;
// As the system counts the links one path may go through.
constexpr int kMaxLinksFollowed = 40;
// Far more folders than any file system nests: a climb that goes on is no file system's.
constexpr std::size_t kMaxClimb = std::size_t{1} << 22;
constexpr std::size_t kRoot = SIZE_MAX;  // the root when it is no folder of the walk

// How many folders to keep open: kOpenFolders, or a quarter of the descriptors still free where
// the process may open few (ulimit -n 20): the program, the walk's look-ups and the visitor's
// opens need the others, and a walk by paths needed no more.
std::size_t folders_to_hold() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kFewDescriptors)
    return kOpenFolders;
  std::size_t free = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) == -1) ++free;
  return std::clamp<std::size_t>(free / 4, 1, kOpenFolders);
}

UniqueFd dup_dir(int fd) {
  if (fd == AT_FDCWD) return UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

std::expected<struct stat, IoError> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  return st;
}

IoError changed_while_walked() {
  IoError e = IoError::other("changed while being walked: another file is in its place");
  e.code = std::error_code(ESTALE, std::generic_category());
  return e;
}

std::expected<std::string, IoError> read_link(int dir, const std::string& name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
  // No link any more: something else was put at its name since the look.
  if (n < 0 && errno == EINVAL) return std::unexpected(changed_while_walked());
  if (n < 0) return std::unexpected(IoError::last());
  if (static_cast<std::size_t>(n) >= text.size())
    return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Where a symbolic link's text (or a path) leads from `base`: the folder that holds what it
// names and its name there ("." when it names a folder by "." or ".."), the last name never a
// link. Links on the way are followed as the system follows them. What a link of /proc leads
// to that no folder holds (a pipe, a socket, a deleted file) has no name: `dir` is itself.
struct Target {
  UniqueFd dir;
  std::string name;
  struct stat st {};
};

bool on_proc(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::expected<Target, IoError> resolve(int base, std::string text, bool by_kernel = true);

// The link `name` of a /proc folder (/proc/self/fd/0, which /dev/stdin leads to): its text is
// the kernel's account of what it leads to ("pipe:[N]", "/tmp/x (deleted)"), no path to
// follow, so what it leads to is what the system's own lookup reaches. Its text gives the
// place only where it leads to that same file.
std::expected<Target, IoError> through_proc(int dir, const std::string& name, bool must_be_folder) {
  UniqueFd self(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
  if (!self.valid()) return std::unexpected(IoError::last());
  auto st = stat_fd(self.get());
  if (!st) return std::unexpected(std::move(st.error()));
  if (S_ISDIR(st->st_mode)) return Target{std::move(self), ".", *st};
  if (must_be_folder) return std::unexpected(IoError::from_errno(ENOTDIR));
  if (auto text = read_link(dir, name)) {
    auto named = resolve(dir, std::move(*text), false);
    if (named && file_id(named->st) == file_id(*st)) return named;
  }
  return Target{std::move(self), "", *st};
}

std::expected<Target, IoError> resolve(int base, std::string text, bool by_kernel) {
  if (text.empty()) return std::unexpected(IoError::from_errno(ENOENT));  // as the system says
  UniqueFd held;
  int from = base;
  for (int hops = 0;;) {
    bool must_be_folder = false;
    while (text.size() > 1 && text.back() == '/') {
      text.pop_back();
      must_be_folder = true;
    }
    const auto slash = text.rfind('/');
    const std::string head = slash == std::string::npos ? "" : text.substr(0, slash + 1);
    std::string tail = slash == std::string::npos ? text : text.substr(slash + 1);
    Target t;
    if (head.empty()) {
      t.dir = dup_dir(from);
      if (!t.dir.valid()) return std::unexpected(IoError::last());
    } else {
      auto dir = open_at(from, head, O_PATH | O_DIRECTORY);
      if (!dir) return std::unexpected(std::move(dir.error()));
      t.dir = std::move(*dir);
    }
    if (tail.empty() || tail == "." || tail == "..") {
      UniqueFd folder(::openat(t.dir.get(), tail.empty() ? "." : tail.c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder.valid()) return std::unexpected(IoError::last());
      auto st = stat_fd(folder.get());
      if (!st) return std::unexpected(std::move(st.error()));
      return Target{std::move(folder), ".", *st};
    }
    if (::fstatat(t.dir.get(), tail.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(IoError::last());
    if (S_ISLNK(t.st.st_mode)) {
      if (by_kernel && on_proc(t.dir.get())) return through_proc(t.dir.get(), tail, must_be_folder);
      if (++hops > kMaxLinksFollowed) return std::unexpected(IoError::from_errno(ELOOP));
      auto next = read_link(t.dir.get(), tail);
      if (!next) return std::unexpected(std::move(next.error()));
      text = std::move(*next);
      held = std::move(t.dir);
      from = held.get();
      continue;
    }
    if (must_be_folder && !S_ISDIR(t.st.st_mode))
      return std::unexpected(IoError::from_errno(ENOTDIR));
    t.name = std::move(tail);
    return t;
  }
}

// The entries of the folder `dir` that may be folders, by the number the listing gives them.
using FolderNames = std::unordered_map<ino_t, std::string>;

std::expected<FolderNames, IoError> folder_names(int dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return std::unexpected(IoError::last());
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(copy.get()));
  if (!listing) return std::unexpected(IoError::last());
  copy.release();
  FolderNames names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing.get());
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n == "." || n == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    names.emplace(e->d_ino, n);
  }
  if (errno != 0) return std::unexpected(IoError::last());
  return names;
}

struct Frame {
  UniqueFd fd;  // invalid while the walk holds it closed
  FileId id;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::size_t path_len = 0;
  std::size_t real_len = 0;
  // Entered through a link: its ".." is not the folder before it, and its real path is not
  // that folder's; the one before it is kept here.
  bool via_link = false;
  std::optional<std::string> saved_real;
};

class Walker {
 public:
  Walker(TreeVisitor& visitor, const TreeWalkRules& rules) : visitor_(visitor), rules_(rules) {}

  std::expected<void, TreeWalkError> run(std::string_view start) {
    path_ = std::string(start);
    rel_at_ = path_.size() + (path_.empty() || path_.ends_with('/') ? 0 : 1);
    if (auto r = begin(); !r) return r;
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next == top.names.size()) {
        if (auto r = pop(); !r) return r;
        continue;
      }
      std::string name = top.names[top.next++];
      path_.resize(top.path_len);
      if (!path_.empty() && !path_.ends_with('/')) path_ += '/';
      path_ += name;
      if (auto r = visit(frames_.size() - 1, name); !r) return r;
    }
    return {};
  }

 private:
  std::unexpected<TreeWalkError> fail(IoError error) const {
    return std::unexpected(TreeWalkError{path_, std::move(error)});
  }
  std::unexpected<TreeWalkError> fail_listing(IoError error) const {
    return std::unexpected(TreeWalkError{path_, std::move(error), true});
  }
  static std::unexpected<TreeWalkError> passed_on(IoError error) {
    return std::unexpected(TreeWalkError{{}, std::move(error)});
  }

  std::string_view rel() const {
    return path_.size() > rel_at_ ? std::string_view(path_).substr(rel_at_) : std::string_view();
  }

  // The start: followed as the user named it, or judged as a link is when it must lie in a
  // root of its own.
  std::expected<void, TreeWalkError> begin() {
    if (rules_.root) {
      auto root = open_at(AT_FDCWD, *rules_.root, O_PATH | O_DIRECTORY);
      if (!root) return std::unexpected(TreeWalkError{std::string(*rules_.root), root.error()});
      auto st = stat_fd(root->get());
      if (!st) return std::unexpected(TreeWalkError{std::string(*rules_.root), st.error()});
      known_[file_id(*st)] = kRoot;
    }
    auto target = resolve(AT_FDCWD, path_);
    if (!target) {
      const int err = target.error().code.value();
      struct stat look {};
      auto at = path_at(AT_FDCWD, path_);
      if (err == ENOENT && at &&
          ::fstatat(at->dir, at->rest.c_str(), &look, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(look.st_mode))
        return left_out(LinkFault::Nowhere, target.error());
      return fail(std::move(target.error()));
    }
    std::string real;
    if (rules_.root) {
      auto in = inside(*target);
      if (!in) return fail(std::move(in.error()));
      if (!*in) return left_out(LinkFault::Outside, {});
      if (rules_.real_paths) {
        auto named = real_path_of(*target);
        if (!named) return fail(std::move(named.error()));
        real = std::move(*named);
      }
    }
    return take(*target, false, std::move(real));
  }

  // What the entry `name` of the folder frames_[at] is (path_ names it).
  std::expected<void, TreeWalkError> visit(std::size_t at, const std::string& name) {
    struct stat look {};
    if (::fstatat(frames_[at].fd.get(), name.c_str(), &look, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(IoError::last());
    if (S_ISLNK(look.st_mode)) return visit_link(at, name);
    std::string real;
    if (rules_.real_paths) real = real_.empty() ? name : real_ + "/" + name;
    Target here{UniqueFd(), name, look};
    return take_at(frames_[at].fd.get(), here, false, std::move(real));
  }

  std::expected<void, TreeWalkError> visit_link(std::size_t at, const std::string& name) {
    auto target = resolve(frames_[at].fd.get(), name);
    if (!target) {
      const int err = target.error().code.value();
      if (err == ENOENT || err == ENOTDIR || err == ELOOP)
        return left_out(LinkFault::Nowhere, target.error());
      return fail(std::move(target.error()));
    }
    auto in = inside(*target);
    if (!in) return fail(std::move(in.error()));
    if (!*in) return left_out(LinkFault::Outside, {});
    if (S_ISDIR(target->st.st_mode)) {
      const auto known = known_.find(file_id(target->st));
      if (known != known_.end() && known->second != kRoot) return left_out(LinkFault::Loop, {});
    }
    std::string real;
    if (rules_.real_paths) {
      auto named = real_path_of(*target);
      if (!named) return fail(std::move(named.error()));
      real = std::move(*named);
    }
    return take(*target, true, std::move(real));
  }

  std::expected<void, TreeWalkError> take(const Target& target, bool via_link, std::string real) {
    return take_at(target.dir.get(), target, via_link, std::move(real));
  }

  // Hands what was found to the visitor, and walks into a folder it wants.
  std::expected<void, TreeWalkError> take_at(int dir, const Target& target, bool via_link,
                                             std::string real) {
    const TreeEntry entry{path_, rel(), dir, target.name, &target.st, via_link, real};
    if (!S_ISDIR(target.st.st_mode)) {
      if (auto r = visitor_.file(entry); !r) return passed_on(std::move(r.error()));
      return {};
    }
    auto enter = visitor_.folder(entry);
    if (!enter) return passed_on(std::move(enter.error()));
    if (!*enter) return {};
    UniqueFd fd(
        ::openat(dir, target.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      // A link or a file put there since the look.
      if (errno == ELOOP || errno == ENOTDIR) return fail(changed_while_walked());
      return fail_listing(IoError::last());
    }
    auto st = stat_fd(fd.get());
    if (!st) return fail(std::move(st.error()));
    const FileId id = file_id(*st);
    if (id != file_id(target.st)) return fail(changed_while_walked());
    // A folder reached again without a link: something of the tree mounted inside it.
    if (const auto known = known_.find(id); known != known_.end() && known->second != kRoot)
      return left_out(LinkFault::Loop, {});
    return push(std::move(fd), id, via_link, std::move(real));
  }

  std::expected<void, TreeWalkError> left_out(LinkFault fault, const IoError& why) {
    if (auto r = visitor_.link_left_out(path_, fault, why); !r)
      return passed_on(std::move(r.error()));
    return {};
  }

  std::expected<void, TreeWalkError> push(UniqueFd fd, FileId id, bool via_link, std::string real) {
    Frame frame;
    auto names = list(fd.get());
    if (!names) return fail_listing(std::move(names.error()));
    frame.names = std::move(*names);
    frame.id = id;
    frame.via_link = via_link;
    frame.path_len = path_.size();
    if (rules_.real_paths) {
      if (via_link) frame.saved_real = std::move(real_);
      real_ = std::move(real);
      frame.real_len = real_.size();
    }
    frame.fd = std::move(fd);
    known_[id] = frames_.size();
    frames_.push_back(std::move(frame));
    if (++open_ > hold_) {
      // The oldest folder but the first, which the walk keeps to open the others again from
      // (see reopen); those before `evict_from_` are closed already.
      for (std::size_t i = std::max<std::size_t>(evict_from_, 1); i + 1 < frames_.size(); ++i) {
        if (frames_[i].fd.valid()) {
          frames_[i].fd.reset();
          --open_;
          evict_from_ = i + 1;
          break;
        }
      }
    }
    return {};
  }

  // Opens the folder frames_[at] again, which push closed: by ".." from the folder after it,
  // where that one lies in it; else down from the nearest folder before it that is open, by the
  // entries that led from each to the next (links resolved again). Each must be the folder it
  // was. The last few on the way stay open for the folders the walk comes back to next, and a
  // few spread over the rest, for the next way down to start from: a chain of 3,000 folder
  // links is then gone down about four times in all, not once every few folders.
  std::expected<void, TreeWalkError> reopen(std::size_t at) {
    auto same = [&](const UniqueFd& fd, std::size_t k) -> std::expected<void, TreeWalkError> {
      if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return fail(changed_while_walked());
        return fail(IoError::from_errno(err));
      }
      auto st = stat_fd(fd.get());
      if (!st) return fail(std::move(st.error()));
      if (file_id(*st) != frames_[k].id) return fail(changed_while_walked());
      return {};
    };
    if (!frames_[at + 1].via_link) {
      UniqueFd fd(::openat(frames_[at + 1].fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (auto r = same(fd, at); !r) return r;
      frames_[at].fd = std::move(fd);
      ++open_;
      return {};
    }
    std::size_t from = at;
    while (!frames_[from - 1].fd.valid()) --from;  // frames_[0] is never closed
    const std::size_t keep = std::max<std::size_t>(hold_, 3) - 2;
    const std::size_t coming = (keep + 1) / 2;
    const std::size_t rest = at + 1 - from > coming ? at + 1 - from - coming : 0;
    const std::size_t stride = rest / (keep - coming + 1) + 1;  // at most keep - coming marks
    UniqueFd passing;
    int before = frames_[from - 1].fd.get();
    for (std::size_t k = from; k <= at; ++k) {
      const Frame& prev = frames_[k - 1];
      const std::string& name = prev.names[prev.next - 1];
      int dir = before;
      std::string last = name;
      Target target;
      if (frames_[k].via_link) {
        auto resolved = resolve(before, name);
        if (!resolved) {
          const int err = resolved.error().code.value();
          if (err == ENOENT || err == ENOTDIR || err == ELOOP) return fail(changed_while_walked());
          return fail(std::move(resolved.error()));
        }
        target = std::move(*resolved);
        dir = target.dir.get();
        last = target.name;
      }
      UniqueFd fd(::openat(dir, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (auto r = same(fd, k); !r) return r;
      before = fd.get();
      if (at - k < coming || (k - from + 1 <= rest && (k - from + 1) % stride == 0)) {
        frames_[k].fd = std::move(fd);
        ++open_;
        evict_from_ = std::min(evict_from_, k);
      } else {
        passing = std::move(fd);
      }
    }
    return {};
  }

  std::expected<void, TreeWalkError> pop() {
    Frame& top = frames_.back();
    known_.erase(top.id);
    if (frames_.size() > 1) {
      Frame& parent = frames_[frames_.size() - 2];
      if (!parent.fd.valid()) {
        path_.resize(parent.path_len);
        if (auto r = reopen(frames_.size() - 2); !r) return r;
      }
    }
    if (top.saved_real) real_ = std::move(*top.saved_real);
    if (top.fd.valid()) --open_;
    frames_.pop_back();
    if (!frames_.empty()) {
      evict_from_ = std::min(evict_from_, frames_.size() - 1);
      path_.resize(frames_.back().path_len);
      if (rules_.real_paths) real_.resize(frames_.back().real_len);
    }
    return {};
  }

  std::expected<std::vector<std::string>, IoError> list(int fd) const {
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::unexpected(IoError::last());
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy.get()));
    if (!dir) return std::unexpected(IoError::last());
    copy.release();
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) break;
      const std::string_view n = e->d_name;
      if (n == "." || n == ".." || (!rules_.leave_out.empty() && n == rules_.leave_out)) continue;
      names.emplace_back(n);
    }
    if (errno != 0) return std::unexpected(IoError::last());
    std::ranges::sort(names);  // byte order
    return names;
  }

  // Whether what `target` names lies in the root: it is a folder of the walk (or the root), or
  // the folder it is in lies there, as a climb up from that folder's descriptor tells. A climb
  // that cannot go on (no descriptor left) tells nothing: that is an error, not "outside".
  std::expected<bool, IoError> inside(const Target& target) const {
    if (known_.contains(file_id(target.st))) return true;
    if (target.name.empty()) return false;  // in no folder at all
    UniqueFd cur = dup_dir(target.dir.get());
    for (std::size_t step = 0; step < kMaxClimb; ++step) {
      if (!cur.valid()) return std::unexpected(IoError::last());
      auto st = stat_fd(cur.get());
      if (!st) return std::unexpected(std::move(st.error()));
      if (known_.contains(file_id(*st))) return true;
      UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return std::unexpected(IoError::last());
      auto up_st = stat_fd(up.get());
      if (!up_st) return std::unexpected(std::move(up_st.error()));
      if (file_id(*up_st) == file_id(*st)) return false;  // the top
      cur = std::move(up);
    }
    return false;
  }

  // The real path of a known folder: a prefix of the real path of the folder above it.
  std::string known_real(std::size_t at) const {
    if (at == kRoot) return {};
    for (std::size_t j = at + 1; j < frames_.size(); ++j)
      if (frames_[j].saved_real) return frames_[j].saved_real->substr(0, frames_[at].real_len);
    return real_.substr(0, frames_[at].real_len);
  }

  // The name under which the folder `dir` holds the folder `id`. Links by the thousand may
  // lead below one big folder: what a folder lists is kept for the next climb through it, and
  // listed again only when it no longer holds the answer.
  std::expected<std::string, IoError> name_in(int dir, FileId id) {
    auto st = stat_fd(dir);
    if (!st) return std::unexpected(std::move(st.error()));
    auto is_it = [&](const std::string& name) {
      struct stat now {};
      return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && file_id(now) == id;
    };
    auto [names, fresh] = listed_.try_emplace(file_id(*st));
    for (;; fresh = true) {
      if (fresh) {
        auto listed = folder_names(dir);
        if (!listed) return std::unexpected(std::move(listed.error()));
        names->second = std::move(*listed);
      }
      // By the number the listing gives; a folder something is mounted on lists the number
      // of what is under it, so every folder is asked when that finds nothing.
      const auto by_number = names->second.find(id.ino);
      if (by_number != names->second.end() && is_it(by_number->second)) return by_number->second;
      for (const auto& [number, name] : names->second)
        if (is_it(name)) return name;
      if (fresh) return std::unexpected(IoError::from_errno(ENOENT));
    }
  }

  // The path below the root of what `target` names (inside it): the names met climbing from
  // its folder to a known folder.
  std::expected<std::string, IoError> real_path_of(const Target& target) {
    if (const auto known = known_.find(file_id(target.st)); known != known_.end())
      return known_real(known->second);
    std::vector<std::string> names;
    if (target.name != ".") names.push_back(target.name);
    UniqueFd cur = dup_dir(target.dir.get());
    if (!cur.valid()) return std::unexpected(IoError::last());
    for (std::size_t step = 0; step < kMaxClimb; ++step) {
      auto st = stat_fd(cur.get());
      if (!st) return std::unexpected(std::move(st.error()));
      if (const auto known = known_.find(file_id(*st)); known != known_.end()) {
        std::string real = known_real(known->second);
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
          if (!real.empty()) real += '/';
          real += *it;
        }
        return real;
      }
      UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return std::unexpected(IoError::last());
      auto name = name_in(up.get(), file_id(*st));
      if (!name) return std::unexpected(std::move(name.error()));
      names.push_back(std::move(*name));
      cur = std::move(up);
    }
    return std::unexpected(IoError::from_errno(ELOOP));
  }

  TreeVisitor& visitor_;
  const TreeWalkRules& rules_;
  std::vector<Frame> frames_;
  std::size_t open_ = 0;
  const std::size_t hold_ = folders_to_hold();
  std::size_t evict_from_ = 0;
  std::string path_;
  std::size_t rel_at_ = 0;
  std::string real_;  // of the folder being walked
  std::unordered_map<FileId, std::size_t, FileIdHash> known_;
  std::unordered_map<FileId, FolderNames, FileIdHash> listed_;  // see name_in
};

}  // namespace

std::expected<void, TreeWalkError> walk_tree(std::string_view start, TreeVisitor& visitor,
                                             const TreeWalkRules& rules) {
  Walker walker(visitor, rules);
  return walker.run(start);
}

std::string link_outside_text(std::string_view path, std::string_view place) {
  return fmt::format("skipping {}: symbolic link leads outside {}", path, place);
}

std::string not_archived_text(std::string_view path, mode_t mode) {
  return fmt::format("skipping {}: {}, not a regular file or directory", path, file_kind(mode));
}

std::string_view entry_kind(const TreeEntry& entry) {
  if (S_ISFIFO(entry.st->st_mode) && entry.name.empty()) {
    struct statfs fs {};
    if (::fstatfs(entry.dir_fd, &fs) == 0 && fs.f_type == PIPEFS_MAGIC) return "a pipe";
  }
  return file_kind(entry.st->st_mode);
}

std::string not_archived_text(const TreeEntry& entry) {
  return fmt::format("skipping {}: {}, not a regular file or directory", entry.path,
                     entry_kind(entry));
}

}  // namespace qm::support
