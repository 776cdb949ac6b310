#include "cli/commands/git/push_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.ends_with('/')) return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

// A push of many paths is no help to find the one that failed unless the error names it.
CliError fault(const std::string& path, int err) {
  const auto error = support::IoError::from_errno(err);
  return CliError(
      support::IoError{error.code, fmt::format("failed to read {}: {}", path, error.text())});
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// Files of /proc and /sys give a size (0, or a page) that says nothing of what a read
// yields: the environment, memory maps, keys. Elsewhere an empty file that yields data, or
// that would wait for data (a trace pipe), is the same kind: a file on disk never waits.
bool is_kernel_file(const std::string& path, const struct stat& st) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) == 0 &&
      (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    return true;
  }
  if (st.st_size != 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;  // the hashing names why it cannot be read
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  return n > 0 || (n < 0 && (err == EAGAIN || err == EWOULDBLOCK));
}

struct Walk {
  std::string_view root;
  std::vector<sdk::PushFile>& files;
  std::vector<PushFileId>& ids;
  const std::function<void(std::string_view)>& skipped;
  std::vector<DirId> on_path;

  std::expected<void, CliError> visit(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      // A link to nothing has no content to push; it must not cost the rest of the tree.
      struct stat link {};
      if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (skipped) skipped(path);
        return {};
      }
      return std::unexpected(fault(path, err));
    }
    if (S_ISREG(st.st_mode)) {
      if (is_kernel_file(path, st)) {
        return std::unexpected(CliError(support::IoError::other(sdk::kernel_file_refusal(path))));
      }
      files.push_back({push_repository_path(root, path), {sdk::PushSource::Path{path}}});
      ids.push_back({st.st_dev, st.st_ino});
      return {};
    }
    if (!S_ISDIR(st.st_mode)) {
      // A pipe or device would block or never end; it is no file content to push.
      if (skipped) skipped(path);
      return {};
    }
    DirId id{st.st_dev, st.st_ino};
    if (std::ranges::find(on_path, id) != on_path.end()) {
      return std::unexpected(CliError(support::IoError::other(
          fmt::format("{} leads back to a directory already being walked (link loop)", path))));
    }
    auto names = read_names(path);
    if (!names) return std::unexpected(std::move(names.error()));
    on_path.push_back(id);
    for (const auto& name : *names) {
      if (name == ".git") continue;
      if (auto k = visit(join(path, name)); !k) return k;
    }
    on_path.pop_back();
    return {};
  }

  static std::expected<std::vector<std::string>, CliError> read_names(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(fault(path, errno));
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(fault(path, err));
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    std::ranges::sort(names);  // byte order, shorter first on a common prefix
    return names;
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
    const std::function<void(std::string_view path)>& skipped) {
  Walk walk{root, files, ids, skipped, {}};
  return walk.visit(std::string(root));
}

std::expected<void, CliError> collect_push_files(
    std::string_view root, std::vector<sdk::PushFile>& files,
    const std::function<void(std::string_view path)>& skipped) {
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
