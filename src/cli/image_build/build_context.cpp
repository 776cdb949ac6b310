#include "cli/image_build/build_context.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "cli/defaults.hpp"
#include "cli/image_build/runner.hpp"
#include "sdk/sandboxes.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/read_file.hpp"
#include "support/interrupt.hpp"
#include "support/net/http.hpp"
#include "support/tar_gz.hpp"
#include "support/text/ignore.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx::image {

namespace fs = std::filesystem;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The error with the path it happened at in front of its text; the code is kept.
SandboxImageError at_path(const fs::path& path, support::IoError error) {
  const std::string text = error.text();
  error.message = fmt::format("{}: {}", path.string(), text);
  return SandboxImageError(std::move(error));
}

SandboxImageError io_error(const fs::path& path, std::error_code ec) {
  return at_path(path, support::IoError{ec, {}});
}

struct Walk {
  const fs::path& root;     // as given
  fs::path canonical_root;  // links are judged against this
  const std::optional<support::IgnoreMatcher>& matcher;
  BuildProgress& progress;
  std::vector<ContextFile>& files;
  std::vector<fs::path> active;  // canonical directories on the current walk

  bool excluded(const std::string& rel, bool is_dir) const {
    return matcher && matcher->is_ignored(rel, is_dir);
  }

  bool inside_root(const fs::path& canonical) const {
    auto r = canonical.lexically_relative(canonical_root);
    return !r.empty() && *r.begin() != "..";
  }

  // The path inside the context of `canonical` (a resolved path within it), its names as
  // the ignore rules see names.
  std::string context_path(const fs::path& canonical) const {
    std::string out;
    if (canonical == canonical_root) return out;
    for (const auto& part : canonical.lexically_relative(canonical_root)) {
      if (!out.empty()) out += '/';
      out += support::utf8_lossy(part.string());
    }
    return out;
  }

  // Whether the walk leaves out the file or directory at `real` (a context path): itself or
  // a directory above it is excluded.
  bool excluded_in_context(const std::string& real, bool is_dir) const {
    if (!matcher || real.empty()) return false;
    for (auto slash = real.find('/'); slash != std::string::npos;
         slash = real.find('/', slash + 1)) {
      if (excluded(real.substr(0, slash), true)) return true;
    }
    return excluded(real, is_dir);
  }

  // `prefix` is the archive path of `dir`; `real_prefix` its own path in the context, which
  // differs below a link. An entry goes in only when neither path is excluded, so a link
  // cannot carry excluded content in under another name.
  std::expected<void, SandboxImageError> walk(const fs::path& dir, const std::string& prefix,
                                              const std::string& real_prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(io_error(dir, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(io_error(dir, ec));
      const fs::path path = it->path();
      const std::string name = support::utf8_lossy(path.filename().string());
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      std::string real = real_prefix.empty() ? name : real_prefix + "/" + name;

      std::error_code lec;
      const bool is_link = fs::is_symlink(fs::symlink_status(path, lec));
      fs::path target;
      if (is_link) {
        std::error_code cec;
        target = fs::canonical(path, cec);
        if (cec) continue;  // dangling or unreachable: skipped silently
        if (target != canonical_root && !inside_root(target)) {
          progress.report(BuildProgressEvent::warning(fmt::format(
              "skipping {}: symbolic link leads outside the build context", path.string())));
          continue;
        }
        real = context_path(target);
      }
      std::error_code sec;
      auto st = fs::status(path, sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (excluded(rel, true)) continue;
        if (is_link ? excluded_in_context(real, true) : excluded(real, true)) continue;
        fs::path canonical = is_link ? target : fs::canonical(path, sec);
        if (sec) return std::unexpected(io_error(path, sec));
        if (std::find(active.begin(), active.end(), canonical) != active.end()) {
          progress.report(BuildProgressEvent::warning(fmt::format(
              "skipping {}: symbolic link leads back into a directory already being archived",
              path.string())));
          continue;
        }
        active.push_back(canonical);
        auto r = walk(path, rel, real);
        active.pop_back();
        if (!r) return r;
      } else if (fs::is_regular_file(st)) {
        if (excluded(rel, false)) continue;
        if (is_link ? excluded_in_context(real, false) : excluded(real, false)) continue;
        // The file judged here, and not whatever is put at its path before it is read: a
        // link is taken at the target found inside, any other entry as it is (not followed).
        struct stat found {};
        if ((is_link ? ::stat(target.c_str(), &found) : ::lstat(path.c_str(), &found)) != 0)
          continue;
        files.push_back({path, rel, 0, found.st_dev, found.st_ino});
      }
    }
    return {};
  }
};

void report_archive_progress(BuildProgress& progress, std::uint64_t done, std::uint64_t total) {
  progress.report(BuildProgressEvent::status(
      fmt::format("Creating build context archive: {}% ({} / {})", progress_percent(done, total),
                  format_byte_size(std::min(done, total)), format_byte_size(total))));
}

void report_upload_progress(BuildProgress& progress, std::uint64_t done, std::uint64_t total) {
  progress.report(BuildProgressEvent::status(
      fmt::format("Uploading build context archive: {}% ({} / {})", progress_percent(done, total),
                  format_byte_size(std::min(done, total)), format_byte_size(total))));
}

}  // namespace

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  if (v < 10) return fmt::format("{:.2f} {}", v, units[unit]);
  if (v < 100) return fmt::format("{:.1f} {}", v, units[unit]);
  return fmt::format("{:.0f} {}", v, units[unit]);
}

std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  std::uint64_t product;
  if (__builtin_mul_overflow(done, std::uint64_t{100}, &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  return product / total;
}

std::expected<std::vector<ContextFile>, SandboxImageError> load_dockerignore(
    const fs::path& context_dir, BuildProgress& progress) {
  std::optional<support::IgnoreMatcher> matcher;
  const fs::path ignore_file = context_dir / ".dockerignore";
  std::error_code ec;
  // Only a missing file means no exclusions: one that cannot be read as a file (a folder, a
  // FIFO, a device) would otherwise send what it was meant to keep out.
  if (fs::status(ignore_file, ec).type() != fs::file_type::not_found) {
    auto m = support::load_ignore_file(ignore_file, kDockerignoreLimit);
    if (!m) {
      return std::unexpected(SandboxImageError::other(
          fmt::format("failed to parse {}: {}", ignore_file.string(), m.error())));
    }
    matcher = std::move(*m);
  }
  std::vector<ContextFile> files;
  Walk walk{context_dir, fs::canonical(context_dir, ec), matcher, progress, files, {}};
  if (ec) return std::unexpected(io_error(context_dir, ec));
  walk.active.push_back(walk.canonical_root);
  if (auto r = walk.walk(context_dir, "", ""); !r) return std::unexpected(std::move(r.error()));
  for (auto& f : files) {
    struct stat st {};
    if (::stat(f.absolute_path.c_str(), &st) != 0)
      return std::unexpected(at_path(f.absolute_path, support::IoError::last()));
    f.size = static_cast<std::uint64_t>(st.st_size);
  }
  return files;
}

std::expected<LocalArchive, SandboxImageError> LocalArchive::create() {
  const fs::path dir = support::temp_directory();
  auto file = support::TempFile::create(dir, "quillmarsh-build-context-", ".tar.gz", 0600);
  if (!file) {
    support::IoError e = std::move(file.error());
    e.message =
        fmt::format("cannot create the build context archive in {}: {}", dir.string(), e.text());
    return std::unexpected(SandboxImageError(std::move(e)));
  }
  return LocalArchive(std::move(*file));
}

std::expected<PackedContext, SandboxImageError> pack_build_context(const fs::path& context_dir,
                                                                   LocalArchive& archive,
                                                                   BuildProgress& progress) {
  // Everything written goes to the archive, so a write error is the archive's.
  auto written = [&](support::IoError e) { return at_path(archive.path(), std::move(e)); };
  auto gz = support::GzipWriter::to_fd(archive.fd(), 1);
  if (!gz) return std::unexpected(written(std::move(gz.error())));
  support::TarWriter tar([&](std::string_view d) { return gz->write(d); });

  // No folder, no files: an archive holding nothing.
  auto files =
      context_dir.empty() ? std::vector<ContextFile>() : load_dockerignore(context_dir, progress);
  if (!files) return std::unexpected(std::move(files.error()));

  // Where the files must be when they are opened: a folder on their way swapped for a link
  // out of the context since the walk would otherwise lead the reads there.
  std::string root;
  if (!context_dir.empty()) {
    std::error_code ec;
    root = fs::canonical(context_dir, ec).string();
    if (ec) return std::unexpected(io_error(context_dir, ec));
  }

  std::uint64_t total = 0;
  for (const auto& f : *files) total = sat_add(total, f.size);
  std::uint64_t archived = 0;
  std::uint64_t last_percent = total == 0 ? 100 : 0;
  std::uint64_t last_reported = 0;
  report_archive_progress(progress, 0, total);

  std::vector<char> buf(256 * 1024);
  for (const auto& f : *files) {
    // Checked on its own descriptor: a file swapped since the walk for a FIFO or a kernel
    // file is refused by name rather than waited on.
    auto opened = support::open_regular_file(f.absolute_path);
    if (!opened) return std::unexpected(at_path(f.absolute_path, std::move(opened.error())));
    const support::UniqueFd& fd = opened->fd;
    const struct stat& st = opened->st;
    if (st.st_dev != f.device || st.st_ino != f.inode ||
        (!root.empty() && !support::opened_within(fd.get(), root))) {
      return std::unexpected(SandboxImageError::other(fmt::format(
          "Build context file changed while archiving: {} (replaced)", f.absolute_path.string())));
    }
    const std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);
    support::TarHeader h{.name = f.archive_name,
                         .mode = st.st_mode,
                         .uid = st.st_uid,
                         .gid = st.st_gid,
                         .size = expected,
                         .mtime = st.st_mtime};
    std::optional<SandboxImageError> failure;
    if (auto r = tar.begin_entry(h); !r) failure = written(std::move(r.error()));
    std::uint64_t read_count = 0;
    while (!failure && read_count < expected) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), expected - read_count));
      auto n = support::read_some(fd.get(), buf.data(), want);
      if (!n) {
        failure = at_path(f.absolute_path, std::move(n.error()));
        break;
      }
      if (*n == 0) break;
      read_count = sat_add(read_count, static_cast<std::uint64_t>(*n));
      if (auto r = tar.write_data(std::string_view(buf.data(), *n)); !r) {
        failure = written(std::move(r.error()));
        break;
      }
      std::uint64_t done = std::min(total, sat_add(archived, read_count));
      std::uint64_t percent = progress_percent(done, total);
      std::uint64_t since = done > last_reported ? done - last_reported : 0;
      if (percent == 100 || percent > last_percent || since >= 64ull * 1024 * 1024) {
        report_archive_progress(progress, done, total);
        last_percent = percent;
        last_reported = done;
      }
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (read_count != expected) {
      return std::unexpected(SandboxImageError::other(fmt::format(
          "Build context file changed while archiving: {} (expected {}, read {})",
          f.absolute_path.string(), format_byte_size(expected), format_byte_size(read_count))));
    }
    if (auto r = tar.end_entry(); !r) return std::unexpected(written(std::move(r.error())));
    archived = sat_add(archived, expected);
  }
  if (last_percent < 100) report_archive_progress(progress, total, total);
  if (auto r = tar.finish(); !r) return std::unexpected(written(std::move(r.error())));
  if (auto r = gz->finish(); !r) return std::unexpected(written(std::move(r.error())));
  struct stat st {};
  if (::fstat(archive.fd(), &st) != 0) return std::unexpected(written(support::IoError::last()));
  archive.close_fd();
  PackedContext packed{files->size(), total, static_cast<std::uint64_t>(st.st_size)};
  progress.report(BuildProgressEvent::status(
      fmt::format("Build context: {} files, {} uncompressed, {} compressed", packed.files,
                  format_byte_size(total), format_byte_size(packed.compressed))));
  return packed;
}

std::expected<LocalContext, SandboxImageError> make_local_context(const fs::path& context_dir,
                                                                  BuildProgress& progress) {
  std::error_code ec;
  if (!context_dir.empty() && !fs::is_directory(fs::status(context_dir, ec))) {
    return std::unexpected(SandboxImageError::other(
        fmt::format("Local build context not found: {}", context_dir.string())));
  }
  if (context_dir.empty()) {
    progress.report(BuildProgressEvent::status("Creating an empty build context archive..."));
  } else {
    progress.report(BuildProgressEvent::status(
        fmt::format("Creating build context archive from {}...", context_dir.string())));
  }
  auto archive = LocalArchive::create();
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto packed = pack_build_context(context_dir, *archive, progress);
  if (!packed) return std::unexpected(std::move(packed.error()));
  return LocalContext{std::move(*archive), *packed};
}

std::expected<void, SandboxImageError> upload_build_context(const sdk::SandboxProxyClient& proxy,
                                                            const LocalContext& context,
                                                            BuildProgress& progress) {
  if (auto r = ensure_remote_parent_dir(proxy, kRemoteContextArchive); !r) return r;

  const std::uint64_t compressed = context.packed.compressed;
  report_upload_progress(progress, 0, compressed);
  std::uint64_t last_percent = 0;
  support::halt_if_interrupted();
  auto uploaded = sdk::upload_sandbox_file(proxy, kRemoteContextArchive, context.archive.path(),
                                           [&](std::uint64_t sent) {
                                             std::uint64_t p = progress_percent(sent, compressed);
                                             if (p == 100 || p >= sat_add(last_percent, 10)) {
                                               report_upload_progress(progress, sent, compressed);
                                               last_percent = p;
                                             }
                                           });
  if (!uploaded) return std::unexpected(SandboxImageError(std::move(uploaded.error())));
  report_upload_progress(progress, compressed, compressed);

  if (auto r = ensure_remote_parent_dir(proxy, std::string(kRemoteContextDir) + "/.keep"); !r) {
    return r;
  }
  progress.report(
      BuildProgressEvent::status("Untarring build context archive in builder sandbox..."));
  BuilderCommand untar{
      .command = "tar",
      .args = {"-xzf", std::string(kRemoteContextArchive), "-C", std::string(kRemoteContextDir)},
      .on_progress = [&](BuildProgressEvent e) { progress.report(std::move(e)); }};
  if (auto r = run_builder_command(proxy, untar); !r) return r;
  support::halt_if_interrupted();
  if (auto r = sdk::delete_sandbox_file(proxy, kRemoteContextArchive); !r) {
    return std::unexpected(SandboxImageError(std::move(r.error())));
  }
  progress.report(BuildProgressEvent::status("Build context extracted; removed remote archive"));
  return {};
}

}  // namespace qm::cli::sbx::image
