#include "cli/app/build_context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "support/fs/fd_io.hpp"
#include "support/fs/read_file.hpp"
#include "support/net/url.hpp"
#include "support/tar_gz.hpp"

namespace qm::cli::app {

namespace {

using support::IoError;

IoError with_context(const IoError& err, std::string_view action, std::string_view path) {
  return IoError::other(fmt::format("{} when {} {}", err.text(), action, path));
}

// The entry name a path is stored under: its normal components joined by "/". Names a tar
// archive cannot hold fail as the archive's own writer would report them.
std::expected<std::string, IoError> archive_name(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(IoError::other(fmt::format("{} when setting path for {}", why, path)));
  };
  if (!path.empty() && path.front() == '/') return refuse("paths in archives must be relative");
  std::string out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") return refuse("paths in archives must not have `..`");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    pos = end + 1;
  }
  if (out.empty()) return refuse("paths in archives must have at least one component");
  return out;
}

bool has_git_component(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == ".git") return true;
    pos = end + 1;
  }
  return false;
}

// A path as the system resolves it, every link on its way followed: where it really leads.
std::expected<std::string, IoError> resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(IoError::last());
  std::string out(real);
  std::free(real);
  return out;
}

class ContextWriter {
 public:
  ContextWriter(support::TarWriter& tar, std::string root,
                const std::function<void(std::string_view)>& warn)
      : tar_(tar), root_(std::move(root)), warn_(warn) {}

  // A source named by a step: a file, or a directory with everything below it, symbolic
  // links followed while they stay in the current folder. One that leads out (to ~/.ssh, say)
  // is left out with a warning, so that a checkout cannot carry the user's files into an image.
  std::expected<void, IoError> add_source(const std::string& source) {
    auto name = archive_name(source);
    if (!name) return std::unexpected(name.error());
    // Judged where it leads, through whatever links are on its way.
    auto real = resolved(source);
    if (!real) return std::unexpected(with_context(real.error(), "getting metadata for", source));
    if (!inside(*real)) return skip(source);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
      return std::unexpected(with_context(IoError::last(), "getting metadata for", source));
    return add_tree(source, st);
  }

 private:
  using Ancestors = std::shared_ptr<const std::vector<std::pair<dev_t, ino_t>>>;
  struct Pending {
    std::string path;  // on disk
    std::string name;  // in the archive, before normalisation
    struct stat look;  // what the walk saw there (links followed)
    Ancestors ancestors;
  };

  bool inside(std::string_view real) const {
    if (root_ == "/") return true;
    return real == root_ || (real.starts_with(root_) && real[root_.size()] == '/');
  }

  // Where an open descriptor's file is now decides, whatever was swapped on the way to it.
  bool opened_outside(int fd) const { return !support::opened_within(fd, root_); }

  std::expected<void, IoError> skip(const std::string& path) const {
    if (warn_)
      warn_(fmt::format(
          "Warning: skipping {}: symbolic link leads outside the build context (the current "
          "folder)\n",
          path));
    return {};
  }

  static IoError changed(const std::string& path) {
    return IoError::other(
        fmt::format("{} changed while being archived: another file is in its place", path));
  }

  static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  std::expected<void, IoError> add_tree(const std::string& source, const struct stat& st) {
    std::vector<Pending> stack{
        {source, source, st, std::make_shared<const std::vector<std::pair<dev_t, ino_t>>>()}};
    while (!stack.empty()) {
      Pending item = std::move(stack.back());
      stack.pop_back();
      auto name = archive_name(item.name);
      if (!name) return std::unexpected(name.error());
      if (S_ISDIR(item.look.st_mode)) {
        if (auto r = add_directory(item, *name, stack); !r) return r;
      } else if (S_ISREG(item.look.st_mode)) {
        if (auto r = add_file(item.path, *name, item.look); !r) return r;
      } else {
        // FIFOs would block the build and devices could read forever: never opened.
        return std::unexpected(not_archivable(item.path));
      }
    }
    return {};
  }

  static IoError not_archivable(const std::string& path) {
    return IoError::other(
        fmt::format("{} is not a regular file or directory and cannot be archived", path));
  }

  std::expected<void, IoError> add_directory(const Pending& item, const std::string& name,
                                             std::vector<Pending>& stack) {
    const std::pair<dev_t, ino_t> id{item.look.st_dev, item.look.st_ino};
    if (std::find(item.ancestors->begin(), item.ancestors->end(), id) != item.ancestors->end()) {
      return std::unexpected(IoError::other(
          fmt::format("symbolic link cycle at {}: the directory contains itself", item.path)));
    }
    auto dir = support::open_directory(item.path);
    if (!dir) return std::unexpected(with_context(dir.error(), "reading directory", item.path));
    if (opened_outside(dir->get())) return skip(item.path);
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0)
      return std::unexpected(with_context(IoError::last(), "reading directory", item.path));
    if (!same_file(st, item.look)) return std::unexpected(changed(item.path));
    auto children = list_dir(std::move(*dir), item.path);
    if (!children) return std::unexpected(children.error());
    if (auto r = add_header(name, st, 0, '5'); !r) return r;
    auto ancestors = std::make_shared<std::vector<std::pair<dev_t, ino_t>>>(*item.ancestors);
    ancestors->push_back(id);
    std::vector<Pending> found;
    for (const auto& child : *children) {
      const std::string path = item.path + "/" + child;
      struct stat look {};
      if (::lstat(path.c_str(), &look) != 0)
        return std::unexpected(with_context(IoError::last(), "getting metadata for", path));
      if (S_ISLNK(look.st_mode)) {
        auto real = resolved(path);
        if (!real) return std::unexpected(with_context(real.error(), "getting metadata for", path));
        if (!inside(*real)) {
          (void)skip(path);
          continue;
        }
        if (::stat(path.c_str(), &look) != 0)
          return std::unexpected(with_context(IoError::last(), "getting metadata for", path));
      }
      found.push_back({path, item.name + "/" + child, look, ancestors});
    }
    // Pushed in reverse, so entries come out in name order.
    for (auto it = found.rbegin(); it != found.rend(); ++it) stack.push_back(std::move(*it));
    return {};
  }

  static std::expected<std::vector<std::string>, IoError> list_dir(support::UniqueFd fd,
                                                                   const std::string& path) {
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
    if (!dir) return std::unexpected(with_context(IoError::last(), "reading directory", path));
    fd.release();  // the stream owns it now
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0)
      return std::unexpected(with_context(IoError::last(), "reading directory", path));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::expected<void, IoError> add_header(const std::string& name, const struct stat& st,
                                          std::uint64_t size, char type) {
    support::TarHeader h;
    h.name = name;
    h.mode = st.st_mode;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.size = size;
    h.mtime = st.st_mtime;
    h.type = type;
    if (auto r = tar_.begin_entry(h); !r) return r;
    if (size == 0) return tar_.end_entry();
    return {};
  }

  // The file the walk saw, read on the descriptor it was checked on: whatever is put at the
  // path meanwhile (a FIFO, a link to a kernel file or out of the folder) is refused by what
  // it is, never waited on or read as empty.
  std::expected<void, IoError> add_file(const std::string& path, const std::string& name,
                                        const struct stat& look) {
    auto file = support::open_regular_file(path);
    if (!file) {
      const auto& e = file.error();
      if (e.code.value() == EMEDIUMTYPE && support::is_not_regular(e)) {
        return std::unexpected(IoError::other(fmt::format(
            "{} is a kernel file: its size does not tell what it holds, so it cannot be archived",
            path)));
      }
      if (support::is_not_regular(e)) return std::unexpected(not_archivable(path));
      return std::unexpected(with_context(e, "opening", path));
    }
    if (opened_outside(file->fd.get())) return skip(path);
    const struct stat& st = file->st;
    if (!same_file(st, look)) return std::unexpected(changed(path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (auto r = add_header(name, st, size, '0'); !r) return r;
    if (size == 0) return {};
    std::uint64_t left = size;
    char buf[65536];
    while (left > 0) {
      auto n = support::read_some(file->fd.get(), buf, std::min<std::uint64_t>(sizeof buf, left));
      if (!n) return std::unexpected(with_context(n.error(), "reading", path));
      if (*n == 0)
        return std::unexpected(
            IoError::other(fmt::format("{} changed size while being archived", path)));
      if (auto r = tar_.write_data(std::string_view(buf, *n)); !r) return r;
      left -= *n;
    }
    return tar_.end_entry();
  }

  support::TarWriter& tar_;
  std::string root_;
  const std::function<void(std::string_view)>& warn_;
};

}  // namespace

bool add_source_left_out(std::string_view source) {
  if (auto url = support::parse_url(source)) {
    if (url->scheme == "http" || url->scheme == "https" || url->scheme == "git") return true;
    if (url->host) {
      const std::string& host = *url->host;
      const std::string suffix = fmt::format(".{}", kGitHostingDomain);
      if (host == kGitHostingDomain || (host.size() > suffix.size() && host.ends_with(suffix)))
        return true;
    }
  }
  struct stat st {};
  if (::stat(std::string(source).c_str(), &st) != 0) return true;
  return has_git_component(source);
}

std::expected<std::string, IoError> build_context_archive(
    const std::vector<DockerStep>& steps, std::string_view dockerfile,
    const std::function<void(std::string_view)>& warn) {
  auto root = resolved(".");
  if (!root) return std::unexpected(with_context(root.error(), "resolving", "the current folder"));
  // The compressor writes to a file descriptor; an anonymous memory file keeps it in memory.
  const support::UniqueFd fd(::memfd_create("qm-build-context", MFD_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::last());
  auto gz = support::GzipWriter::to_fd(fd.get(), 6);
  if (!gz) return std::unexpected(gz.error());
  support::TarWriter tar([&](std::string_view data) { return gz->write(data); });
  ContextWriter writer(tar, std::move(*root), warn);

  for (const auto& step : steps) {
    if (step.args.empty()) continue;
    const std::string& source = step.args.front();
    if (step.instruction == BuildInstruction::Copy ||
        (step.instruction == BuildInstruction::Add && !add_source_left_out(source))) {
      if (auto r = writer.add_source(source); !r) return std::unexpected(r.error());
    }
  }

  support::TarHeader h;
  h.name = "Dockerfile";
  h.mode = 0644;
  h.size = dockerfile.size();
  h.mtime = 0;
  h.type = '0';
  if (auto r = tar.begin_entry(h); !r) return std::unexpected(r.error());
  if (auto r = tar.write_data(dockerfile); !r) return std::unexpected(r.error());
  if (auto r = tar.end_entry(); !r) return std::unexpected(r.error());
  if (auto r = tar.finish(); !r) return std::unexpected(r.error());
  if (auto r = gz->finish(); !r) return std::unexpected(r.error());

  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return std::unexpected(IoError::last());
  std::string out(static_cast<std::size_t>(size), '\0');
  auto got = support::pread_full(fd.get(), out.data(), out.size(), 0);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < out.size()) return std::unexpected(IoError::last());
  return out;
}

}  // namespace qm::cli::app
