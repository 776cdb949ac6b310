#include "cli/commands/git/push_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "support/fs/read_file.hpp"
#include "support/fs/tree_walk.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {
namespace {

// Components of a path as the path library sees them: a leading root, then the names; empty
// names and "." after the first component are dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.emplace_back("/");
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    if (!piece.empty() && !(piece == "." && !(first && out.empty()))) out.emplace_back(piece);
    if (!piece.empty()) first = false;
    i = end + 1;
  }
  return out;
}

// A push of many paths is no help to find the one that failed unless the error names it.
CliError fault(const std::string& path, const support::IoError& error) {
  return CliError(support::read_failure(path, error));
}

// Whether git takes the path part `name` for ".git" and refuses a tree that holds it (fsck's
// hasDotgit, and checkout where the file system would take it so): any case of ".git" or of
// the short name "git~1" followed by nothing but dots and spaces, or by an alternate stream
// (":..."); or ".git" in any case with the code points in it that HFS+ ignores.
bool git_takes_for_dotgit(std::string_view name) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  auto rest_is_ignored = [](std::string_view rest) {
    for (char c : rest) {
      if (c == ':') return true;
      if (c != '.' && c != ' ') return false;
    }
    return true;
  };
  std::string head;
  for (char c : name.substr(0, 5)) head.push_back(lower(c));
  if (head.starts_with(".git") && rest_is_ignored(name.substr(4))) return true;
  if (head.starts_with("git~1") && rest_is_ignored(name.substr(5))) return true;
  // HFS+ leaves these zero-width and direction marks out when it compares names.
  auto ignored_by_hfs = [](char32_t c) {
    return (c >= 0x200c && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x206a && c <= 0x206f) || c == 0xfeff;
  };
  std::string folded;
  for (std::size_t at = 0; at < name.size() && folded.size() <= 4;) {
    const char32_t c = support::decode_utf8(name, at);  // U+FFFD for a byte git rejects too
    if (ignored_by_hfs(c)) continue;
    if (c > 0x7f) return false;
    folded.push_back(lower(static_cast<char>(c)));
  }
  return folded == ".git";
}

// The parts of a repository path must be names git holds. A "\" becomes "/" there, so the
// parts it makes must be names at all: an empty, "." or ".." part reaches one path two ways
// (`\x` beside `x`, `a\\b`, `.\x`), and git refuses such a tree. No part may be one that git
// takes for ".git" (the walk itself leaves out entries named ".git", but not ".GIT", nor a
// ".git" made by a "\" or named as the argument). The parts a path keeps are those below the
// parent of its argument.
enum class OddPart { None, Name, Git, GitByBackslash };

struct OddFind {
  OddPart kind = OddPart::None;
  std::string part;
};

OddFind odd_part(std::string_view root, std::string_view local) {
  auto base = components(root);
  if (!base.empty() && base.back() != "/") base.pop_back();
  const auto parts = components(local);
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    std::string_view name = parts[i];
    const bool split = name.find('\\') != std::string_view::npos;
    for (std::size_t start = 0;;) {
      const std::size_t end = name.find('\\', start);
      const auto piece = name.substr(start, end == std::string_view::npos ? end : end - start);
      if (split && (piece.empty() || piece == "." || piece == ".."))
        return {OddPart::Name, std::string(piece)};
      if (split && piece == ".git") return {OddPart::GitByBackslash, std::string(piece)};
      if (git_takes_for_dotgit(piece)) return {OddPart::Git, support::utf8_lossy(piece)};
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return {};
}

// The push's visitor of the one tree walk (support/fs/tree_walk): links followed while they
// stay in the argument being walked, and left out, named, where they lead out of it.
struct Walk : support::TreeVisitor {
  Walk(std::string_view root, std::vector<sdk::PushFile>& files, std::vector<PushFileId>& ids,
       const std::function<void(std::string_view)>& skipped)
      : root(root), files(files), ids(ids), skipped(skipped) {}

  std::string_view root;
  std::vector<sdk::PushFile>& files;
  std::vector<PushFileId>& ids;
  const std::function<void(std::string_view)>& skipped;
  // What each device's file system was found to be: asked once a device, not once a file.
  std::vector<std::pair<dev_t, bool>> kernel_devices;
  std::optional<std::vector<gid_t>> groups;  // ours, asked when first needed
  uid_t uid = ::geteuid();

  void skip(const std::string& line) const {
    if (skipped) skipped(line);
  }

  // Whether the file found at `entry` is on a kernel file system, asked of its folder's
  // descriptor when it is on the folder's device, else of its own (opened only as a place).
  // A file swapped meanwhile can only make the answer early or late: the push's own open asks
  // again on its descriptor.
  bool on_kernel_file_system(const support::TreeEntry& entry) {
    const dev_t dev = entry.st->st_dev;
    for (const auto& [known, kernel] : kernel_devices)
      if (known == dev) return kernel;
    struct stat dir {};
    support::UniqueFd own;
    int asked = entry.dir_fd;
    if (::fstat(entry.dir_fd, &dir) != 0 || dir.st_dev != dev) {
      own.reset(
          ::openat(entry.dir_fd, std::string(entry.name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!own.valid()) return false;
      asked = own.get();
    }
    struct statfs fsinfo {};
    if (::fstatfs(asked, &fsinfo) != 0) return false;
    const bool kernel = support::kernel_file_system(static_cast<unsigned long>(fsinfo.f_type));
    kernel_devices.emplace_back(dev, kernel);
    return kernel;
  }

  // Whether the permission bits let us read a file of this status. A "no" is asked of the
  // system again (an access list or a capability may say yes); a "yes" that an access list
  // overrules shows when the push opens the file.
  bool may_read(const struct stat& st) {
    if (uid == 0) return true;
    if (st.st_uid == uid) return (st.st_mode & S_IRUSR) != 0;
    if (!groups) {
      groups.emplace();
      const int n = ::getgroups(0, nullptr);
      if (n > 0) {
        groups->resize(static_cast<std::size_t>(n));
        groups->resize(static_cast<std::size_t>(std::max(0, ::getgroups(n, groups->data()))));
      }
      groups->push_back(::getegid());
    }
    if (std::ranges::find(*groups, st.st_gid) != groups->end()) return (st.st_mode & S_IRGRP) != 0;
    return (st.st_mode & S_IROTH) != 0;
  }

  // A link that leads into a ".git" folder of the tree: what the walk leaves out by name (a
  // clone's configuration, its hooks) must not go out under another name either.
  bool into_git(const support::TreeEntry& entry) const {
    if (!entry.via_link) return false;
    for (std::size_t at = 0; at <= entry.real.size();) {
      std::size_t end = entry.real.find('/', at);
      if (end == std::string_view::npos) end = entry.real.size();
      if (entry.real.substr(at, end - at) == ".git") {
        skip(fmt::format("skipping {}: symbolic link leads into .git, which is not pushed",
                         entry.path));
        return true;
      }
      at = end + 1;
    }
    return false;
  }

  std::expected<bool, support::IoError> folder(const support::TreeEntry& entry) override {
    return !into_git(entry);
  }

  std::expected<void, support::IoError> file(const support::TreeEntry& entry) override {
    if (into_git(entry)) return {};
    const std::string path(entry.path);
    const struct stat& st = *entry.st;
    if (!S_ISREG(st.st_mode)) {
      // A pipe or device would block or never end; it is no file content to push.
      skip(support::not_archived_text(entry));
      return {};
    }
    // This look is all the walk takes of a file: the push's own open checks what it finds
    // there against it, on the descriptor it reads. What can be told from it is refused now,
    // before any request: a kernel file and a file the user may not read.
    if (on_kernel_file_system(entry))
      return std::unexpected(support::IoError::other(sdk::kernel_file_refusal(path)));
    const std::string name(entry.name);
    // A file that no folder holds (a deleted one still open, reached through /dev/fd/N) is
    // asked of by its descriptor, the one place that reaches it.
    const std::string by_descriptor =
        name.empty() ? fmt::format("/proc/self/fd/{}", entry.dir_fd) : std::string();
    if (st.st_size == 0) {
      // An empty file elsewhere may still yield data, or wait for it: only a read tells.
      auto file = name.empty() ? support::open_regular_file(by_descriptor)
                               : support::open_regular_file(
                                     name, {.follow_links = false, .dir_fd = entry.dir_fd});
      if (!file) {
        const auto& e = file.error();
        if (e.code.value() == EMEDIUMTYPE && support::is_not_regular(e))
          return std::unexpected(support::IoError::other(sdk::kernel_file_refusal(path)));
        if (support::is_changed(e))
          return std::unexpected(support::IoError::other(sdk::changed_while_read(path)));
        if (support::is_not_regular(e)) {  // no longer a regular file since the look
          skip(support::not_archived_text(path, file_kind_now(entry)));
          return {};
        }
        return std::unexpected(support::read_failure(path, e));
      }
    } else if (!may_read(st) &&
               (name.empty() ? ::faccessat(AT_FDCWD, by_descriptor.c_str(), R_OK, AT_EACCESS)
                             : ::faccessat(entry.dir_fd, name.c_str(), R_OK, AT_EACCESS)) != 0) {
      return std::unexpected(support::read_failure(path, support::IoError::last()));
    }
    auto repository_path = push_repository_path(root, path);
    switch (auto odd = odd_part(root, path); odd.kind) {
      case OddPart::None:
        break;
      case OddPart::Name:
        return std::unexpected(support::IoError::other(fmt::format(
            "{} cannot be pushed: a \"\\\" in its name makes an empty, \".\" or \"..\" part "
            "of its repository path {}; rename it",
            path, repository_path)));
      case OddPart::GitByBackslash:
        return std::unexpected(support::IoError::other(
            fmt::format("{} cannot be pushed: a \"\\\" in its name makes a \".git\" part of its "
                        "repository path {}, which git refuses; rename it",
                        path, repository_path)));
      case OddPart::Git:
        return std::unexpected(support::IoError::other(
            fmt::format("{} cannot be pushed: its repository path {} has the part \"{}\", "
                        "which git takes for \".git\" and refuses; rename it",
                        path, repository_path, odd.part)));
    }
    files.push_back(
        {std::move(repository_path), {sdk::PushSource::Path{path, sdk::file_identity(st)}}});
    ids.push_back({st.st_dev, st.st_ino});
    return {};
  }

  // What is at the entry's name now, for a file that is no longer what the look saw.
  static mode_t file_kind_now(const support::TreeEntry& entry) {
    struct stat now {};
    if (::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      return entry.st->st_mode;
    return now.st_mode;
  }

  std::expected<void, support::IoError> link_left_out(std::string_view path,
                                                      support::LinkFault fault,
                                                      const support::IoError&) override {
    switch (fault) {
      case support::LinkFault::Outside:
        skip(support::link_outside_text(path, "the pushed folder"));
        return {};
      case support::LinkFault::Loop:
        return std::unexpected(support::IoError::other(
            fmt::format("{} leads back to a directory already being walked (link loop)", path)));
      case support::LinkFault::Nowhere:
        // A link to nothing has no content to push; it must not cost the rest of the tree.
        skip(fmt::format("skipping {}: a symbolic link that leads nowhere", path));
        return {};
    }
    return {};
  }
};

}  // namespace

std::string push_repository_path(std::string_view root, std::string_view local) {
  auto root_parts = components(root);
  std::vector<std::string> base = root_parts;
  if (!base.empty() && base.back() != "/") base.pop_back();
  auto parts = components(local);
  std::string out;
  if (parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin())) {
    for (std::size_t i = base.size(); i < parts.size(); ++i) {
      if (!out.empty() && !out.ends_with('/')) out += '/';
      out += parts[i];
    }
  } else {
    out = std::string(local);
  }
  out = support::utf8_lossy(out);
  std::ranges::replace(out, '\\', '/');
  return out;
}

std::expected<void, CliError> collect_push_files(
    std::string_view root, std::vector<sdk::PushFile>& files, std::vector<PushFileId>& ids,
    const std::function<void(std::string_view line)>& skipped) {
  Walk walk(root, files, ids, skipped);
  auto walked = support::walk_tree(root, walk, {.real_paths = true, .leave_out = ".git"});
  if (!walked) {
    auto& failure = walked.error();
    // An empty path is the visitor's own error, unless the argument itself is empty: then
    // the walk failed at its start.
    if (failure.path.empty() && !root.empty())
      return std::unexpected(CliError(std::move(failure.error)));
    return std::unexpected(fault(failure.path, failure.error));
  }
  return {};
}

std::expected<void, CliError> collect_push_files(
    std::string_view root, std::vector<sdk::PushFile>& files,
    const std::function<void(std::string_view line)>& skipped) {
  std::vector<PushFileId> ids;
  return collect_push_files(root, files, ids, skipped);
}

std::expected<void, CliError> check_push_paths(const std::vector<sdk::PushFile>& files,
                                               const std::vector<PushFileId>& ids) {
  // Indices sorted by repository path, walk order kept among equals: a few bytes a file
  // where a map of paths would cost a node each.
  std::vector<std::size_t> order(std::min(files.size(), ids.size()));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {},
                           [&](std::size_t i) -> std::string_view { return files[i].path; });
  const auto local = [&](std::size_t k) -> std::string_view {
    const auto* p = std::get_if<sdk::PushSource::Path>(&files[k].source.value);
    return p ? std::string_view(p->path) : std::string_view(files[k].path);
  };
  for (std::size_t a = 0; a < order.size();) {
    std::size_t b = a + 1;
    for (; b < order.size() && files[order[b]].path == files[order[a]].path; ++b) {
      if (ids[order[b]] == ids[order[a]]) continue;
      return std::unexpected(CliError(support::IoError::other(fmt::format(
          "{} and {} are different files with the same repository path {}; rename one of them",
          local(order[a]), local(order[b]), files[order[a]].path))));
    }
    a = b;
  }
  // A file on a path that another file's path goes through: the repository cannot hold a
  // file and a directory of one name, so one of them would be lost too. The paths below
  // "p/" sit together in the order, right where "p/" would.
  for (std::size_t a = 0; a < order.size(); ++a) {
    const std::string dir = files[order[a]].path + '/';
    const auto below =
        std::ranges::lower_bound(order, std::string_view(dir), {},
                                 [&](std::size_t i) -> std::string_view { return files[i].path; });
    if (below == order.end() || !files[*below].path.starts_with(dir)) continue;
    return std::unexpected(CliError(support::IoError::other(fmt::format(
        "{} and {} cannot both be pushed: repository path {} would be a file and a directory; "
        "rename one of them",
        local(order[a]), local(*below), files[order[a]].path))));
  }
  return {};
}

}  // namespace qm::cli
