#include "cli/app/build_context.hpp"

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
#include "support/fs/tree_walk.hpp"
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

// A source named by a step: a file, or a directory with everything below it, walked as every
// archived tree is (support/fs/tree_walk): symbolic links followed while they stay in the
// current folder, one that leads out (to ~/.ssh, say) left out with a warning, so that a
// checkout cannot carry the user's files into an image; a pipe, socket or device left out with
// a warning too. Each file is read on the descriptor it was checked on.
class ContextWriter : public support::TreeVisitor {
 public:
  ContextWriter(support::TarWriter& tar, const std::function<void(std::string_view)>& warn)
      : tar_(tar), warn_(warn) {}

  std::expected<void, IoError> add_source(const std::string& source) {
    if (auto name = archive_name(source); !name) return std::unexpected(name.error());
    auto walked = support::walk_tree(source, *this, {.root = "."});
    if (!walked) {
      auto& failure = walked.error();
      if (failure.path.empty()) return std::unexpected(std::move(failure.error));
      return std::unexpected(with_context(
          failure.error, failure.listing ? "reading directory" : "getting metadata for",
          failure.path));
    }
    return {};
  }

  std::expected<bool, IoError> folder(const support::TreeEntry& entry) override {
    auto name = archive_name(entry.path);
    if (!name) return std::unexpected(name.error());
    if (auto r = add_header(*name, *entry.st, 0, '5'); !r) return std::unexpected(r.error());
    return true;
  }

  std::expected<void, IoError> file(const support::TreeEntry& entry) override {
    if (!S_ISREG(entry.st->st_mode)) {
      // FIFOs would block the build and devices could read forever: never opened.
      warn(support::not_archived_text(entry.path, entry.st->st_mode));
      return {};
    }
    auto name = archive_name(entry.path);
    if (!name) return std::unexpected(name.error());
    return add_file(entry, *name);
  }

  std::expected<void, IoError> link_left_out(std::string_view path, support::LinkFault fault,
                                             const IoError& why) override {
    switch (fault) {
      case support::LinkFault::Outside:
        warn(support::link_outside_text(path, "the build context (the current folder)"));
        return {};
      case support::LinkFault::Loop:
        return std::unexpected(IoError::other(
            fmt::format("symbolic link cycle at {}: the directory contains itself", path)));
      case support::LinkFault::Nowhere:
        break;
    }
    return std::unexpected(with_context(why, "getting metadata for", path));
  }

 private:
  void warn(const std::string& text) const {
    if (warn_) warn_(fmt::format("Warning: {}\n", text));
  }

  static IoError changed(std::string_view path) {
    return IoError::other(
        fmt::format("{} changed while being archived: another file is in its place", path));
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

  // The file the walk saw, opened from its folder's descriptor without following a link and
  // read on the descriptor it was checked on: whatever is put at its name meanwhile (a FIFO, a
  // link to a kernel file or out of the folder) is refused by what it is, never waited on or
  // read as empty.
  std::expected<void, IoError> add_file(const support::TreeEntry& entry, const std::string& name) {
    const std::string path(entry.path);
    auto file = support::open_regular_file(std::string(entry.name),
                                           {.follow_links = false, .dir_fd = entry.dir_fd});
    if (!file) {
      const auto& e = file.error();
      if (e.code.value() == EMEDIUMTYPE && support::is_not_regular(e)) {
        return std::unexpected(IoError::other(fmt::format(
            "{} is a kernel file: its size does not tell what it holds, so it cannot be archived",
            path)));
      }
      if (support::is_changed(e)) return std::unexpected(changed(path));
      if (support::is_not_regular(e)) return std::unexpected(changed(path));
      return std::unexpected(with_context(e, "opening", path));
    }
    const struct stat& st = file->st;
    if (support::file_id(st) != support::file_id(*entry.st)) return std::unexpected(changed(path));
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
  // The compressor writes to a file descriptor; an anonymous memory file keeps it in memory.
  const support::UniqueFd fd(::memfd_create("qm-build-context", MFD_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::last());
  auto gz = support::GzipWriter::to_fd(fd.get(), 6);
  if (!gz) return std::unexpected(gz.error());
  support::TarWriter tar([&](std::string_view data) { return gz->write(data); });
  ContextWriter writer(tar, warn);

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
