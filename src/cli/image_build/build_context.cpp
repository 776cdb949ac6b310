/*
 * Turns a local directory into a gzip-compressed tar in a temporary file, then unpacks that
 * archive inside the builder sandbox. make_local_context creates the archive and hands it to
 * pack_build_context, which gets its file list from load_dockerignore and streams those files
 * through a tar writer into a gzip writer on the archive's descriptor. The walk records each
 * file's size, device and inode; packing uses the size for progress and the other two to refuse a
 * replaced file. upload_build_context needs only the finished archive's path and compressed size.
 * What is left out with a notice becomes a warning on BuildProgress, while failures come back as
 * SandboxImageError.
 */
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
#include "support/fs/tree_walk.hpp"
#include "support/interrupt.hpp"
#include "support/net/http.hpp"
#include "support/tar_gz.hpp"
#include "support/text/ignore.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx::image {

namespace fs = std::filesystem;

namespace {

// Unsigned addition wraps, so a sum smaller than an operand means overflow: the maximum plus 1
// wraps to 0, and the maximum is returned instead. Byte totals therefore stick at the top rather
// than falling back to a small number.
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

// The context's files as the one tree walk finds them: links followed while they stay in the
// context, anything but files and folders named and left out, and every path a `.dockerignore`
// pattern excludes left out, whether it is reached by its own name or through a link.
class ContextWalk : public support::TreeVisitor {
 public:
  ContextWalk(const fs::path& dir, const std::optional<support::IgnoreMatcher>& matcher,
              BuildProgress& progress, std::vector<ContextFile>& files)
      : dir_(dir), matcher_(matcher), progress_(progress), files_(files) {}

  // Answers false for an excluded folder. The root has an empty relative path and is accepted
  // without asking the matcher, so no pattern can drop the context as a whole.
  std::expected<bool, support::IoError> folder(const support::TreeEntry& entry) override {
    return entry.rel.empty() || !excluded(entry, true);
  }

  std::expected<void, support::IoError> file(const support::TreeEntry& entry) override {
    const bool regular = S_ISREG(entry.st->st_mode);
    // Exclusion is tested before the file type, so an ignored socket or pipe causes no warning.
    if (excluded(entry, false)) return {};
    if (!regular) {
      warn(support::not_archived_text(entry.path, entry.st->st_mode));
      return {};
    }
    // The archive name is lossy UTF-8 and may differ from the name on disk, so the paths used for
    // opening are kept as raw bytes. The real path is filled in only where it differs from the
    // walked one.
    files_.push_back({std::string(entry.path), support::utf8_lossy(entry.rel),
                      static_cast<std::uint64_t>(entry.st->st_size), entry.st->st_dev,
                      entry.st->st_ino,
                      entry.real == entry.rel ? fs::path() : dir_ / std::string(entry.real)});
    return {};
  }

  // Returns success for each fault, so a link that is left out does not end the walk.
  std::expected<void, support::IoError> link_left_out(std::string_view path,
                                                      support::LinkFault fault,
                                                      const support::IoError&) override {
    if (fault == support::LinkFault::Outside)
      warn(support::link_outside_text(path, "the build context"));
    else if (fault == support::LinkFault::Loop)
      warn(fmt::format(
          "skipping {}: symbolic link leads back into a directory already being archived", path));
    // A link to nothing has nothing to archive.
    return {};
  }

 private:
  void warn(std::string text) { progress_.report(BuildProgressEvent::warning(std::move(text))); }

  // The matcher sees the same lossy UTF-8 form that becomes the archive name. With no matcher
  // nothing is excluded.
  bool excluded(std::string_view rel, bool is_dir) const {
    return matcher_ && matcher_->is_ignored(support::utf8_lossy(rel), is_dir);
  }

  // Whether the ignore rules leave the entry out: by its own path, or by the path of what it
  // is where a link on its way put it elsewhere in the context. A link's target is also left
  // out when a folder above it is, so a link cannot carry excluded content in under another
  // name.
  bool excluded(const support::TreeEntry& entry, bool is_dir) const {
    if (!matcher_) return false;
    if (excluded(entry.rel, is_dir)) return true;
    // The same path was just tested, so there is nothing further to ask.
    if (entry.real == entry.rel) return false;
    if (!entry.via_link) return excluded(entry.real, is_dir);
    // An empty real path names the context directory itself, which, as in folder(), no pattern is
    // asked about.
    if (entry.real.empty()) return false;
    // Asks about each folder above the target, outermost first: for `a/b/c.txt` that is `a`, then
    // `a/b`, both as folders. The full path follows below with the entry's own kind.
    for (auto slash = entry.real.find('/'); slash != std::string_view::npos;
         slash = entry.real.find('/', slash + 1)) {
      if (excluded(entry.real.substr(0, slash), true)) return true;
    }
    return excluded(entry.real, is_dir);
  }

  // These are references, so the directory, matcher, progress sink and file list must outlive the
  // walk. load_dockerignore declares its matcher and list before the walk for that reason.
  const fs::path& dir_;
  const std::optional<support::IgnoreMatcher>& matcher_;
  BuildProgress& progress_;
  std::vector<ContextFile>& files_;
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
  // Stops at TiB, the last unit in the table, so larger values just grow in front of it. For
  // example, 1536 bytes is 1.5 after the first division and prints as "1.50 KiB".
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  // The precision is chosen before rounding, so a value just under a limit keeps the format of its
  // range: 10239 bytes gives "10.00 KiB", and 1048575 bytes gives "1024 KiB" rather than "1.00
  // MiB".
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
  // Division rounds down, so 199 of 200 gives 99, and 100 is not reached before done equals total.
  return product / total;
}

// Returns the list of files to archive, not the ignore rules: those are read first and live only
// as long as this walk.
std::expected<std::vector<ContextFile>, SandboxImageError> load_dockerignore(
    const fs::path& context_dir, BuildProgress& progress) {
  std::optional<support::IgnoreMatcher> matcher;
  const fs::path ignore_file = context_dir / ".dockerignore";
  // The code is not read afterwards. A status that fails for a reason other than absence yields a
  // type other than not_found, so it goes on to load_ignore_file instead of counting as no
  // exclusions.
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
  ContextWalk walk(context_dir, matcher, progress, files);
  // The visitor compares each entry's real path with its walked path, so the walk is asked to
  // supply real paths.
  auto walked = support::walk_tree(context_dir.native(), walk, {.real_paths = true});
  if (!walked) {
    // An error without a path is passed on as it is, since a prefix would be only a bare colon.
    if (walked.error().path.empty())
      return std::unexpected(SandboxImageError(walked.error().error));
    return std::unexpected(at_path(walked.error().path, std::move(walked.error().error)));
  }
  return files;
}

std::expected<LocalArchive, SandboxImageError> LocalArchive::create() {
  const fs::path dir = support::temp_directory();
  auto file = support::TempFile::create(dir, "quillmarsh-build-context-", ".tar.gz", 0600);
  if (!file) {
    support::IoError e = std::move(file.error());
    // Only the message is rewritten, so the error keeps its code while naming the directory.
    e.message =
        fmt::format("cannot create the build context archive in {}: {}", dir.string(), e.text());
    return std::unexpected(SandboxImageError(std::move(e)));
  }
  return LocalArchive(std::move(*file));
}

// Needs an archive whose descriptor is still open, and closes it on success; the path stays usable
// for the upload. After a failure the archive may be half written and has to be dropped, as
// make_local_context does.
std::expected<PackedContext, SandboxImageError> pack_build_context(const fs::path& context_dir,
                                                                   LocalArchive& archive,
                                                                   BuildProgress& progress) {
  // Everything written goes to the archive, so a write error is the archive's.
  auto written = [&](support::IoError e) { return at_path(archive.path(), std::move(e)); };
  auto gz = support::GzipWriter::to_fd(archive.fd(), 1);
  if (!gz) return std::unexpected(written(std::move(gz.error())));
  // The tar writer's output goes into gzip piece by piece. The lambda refers to the local gz,
  // which is declared first and so outlives the writer.
  support::TarWriter tar([&](std::string_view d) { return gz->write(d); });

  // No folder, no files: an archive holding nothing.
  auto files =
      context_dir.empty() ? std::vector<ContextFile>() : load_dockerignore(context_dir, progress);
  if (!files) return std::unexpected(std::move(files.error()));

  // Summed from the walk's sizes, this is the base for percentages and the reported total. The tar
  // headers use sizes taken later, when each file is opened, so the two can differ.
  std::uint64_t total = 0;
  for (const auto& f : *files) total = sat_add(total, f.size);
  std::uint64_t archived = 0;
  // Starting at 100 for a total of 0 suppresses the closing line after the loop, as the report
  // just below already shows 100%.
  std::uint64_t last_percent = total == 0 ? 100 : 0;
  std::uint64_t last_reported = 0;
  report_archive_progress(progress, 0, total);

  std::vector<char> buf(256 * 1024);
  for (const auto& f : *files) {
    // Checked on its own descriptor: a file swapped since the walk for a FIFO or a kernel
    // file is refused by name rather than waited on, and one swapped for any other file (a
    // folder on its way for a link out of the context, say) is not the file the walk found
    // inside it.
    auto opened = support::open_regular_file(f.real_path.empty() ? f.absolute_path : f.real_path);
    // The error names the path as the walk met it, even where the real path was the one opened.
    if (!opened) return std::unexpected(at_path(f.absolute_path, std::move(opened.error())));
    const support::UniqueFd& fd = opened->fd;
    const struct stat& st = opened->st;
    if (st.st_dev != f.device || st.st_ino != f.inode) {
      return std::unexpected(SandboxImageError::other(fmt::format(
          "Build context file changed while archiving: {} (replaced)", f.absolute_path.string())));
    }
    // The header must state the size before the data follows, so it is taken from the open
    // descriptor. A file edited in place since the walk is archived at its present size.
    const std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);
    support::TarHeader h{.name = f.archive_name,
                         .mode = st.st_mode,
                         .uid = st.st_uid,
                         .gid = st.st_gid,
                         .size = expected,
                         .mtime = st.st_mtime};
    // Holds a read or write error until after the loop, where it is returned before the byte count
    // is checked. Otherwise an early exit would be reported as a changed file.
    std::optional<SandboxImageError> failure;
    if (auto r = tar.begin_entry(h); !r) failure = written(std::move(r.error()));
    std::uint64_t read_count = 0;
    while (!failure && read_count < expected) {
      // Never asks for more than the header promised, so a file that grows while being read cannot
      // overrun its entry. With full reads, a 300 KiB file takes 256 KiB and then 44 KiB.
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), expected - read_count));
      auto n = support::read_some(fd.get(), buf.data(), want);
      if (!n) {
        failure = at_path(f.absolute_path, std::move(n.error()));
        break;
      }
      // The file ended early; the short count is reported after the loop.
      if (*n == 0) break;
      read_count = sat_add(read_count, static_cast<std::uint64_t>(*n));
      if (auto r = tar.write_data(std::string_view(buf.data(), *n)); !r) {
        failure = written(std::move(r.error()));
        break;
      }
      // Capped because files that grew since the walk can push the sum past the total.
      std::uint64_t done = std::min(total, sat_add(archived, read_count));
      std::uint64_t percent = progress_percent(done, total);
      std::uint64_t since = done > last_reported ? done - last_reported : 0;
      // The 64 MiB rule keeps lines coming in large contexts: at 20 GiB one percent is about 205
      // MiB, so several reports fall within it.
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
  // Covers contexts whose count never reached the total, for example when a file shrank between
  // the walk and its opening.
  if (last_percent < 100) report_archive_progress(progress, total, total);
  // The order matters: finishing the tar may still write through gzip, so gzip is finished second,
  // and the size is read only after both.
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
  // The error code overload does not throw, so a path that cannot be examined gets the same "not
  // found" message as one that is no directory.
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
  // Moving the archive out passes on ownership of the temporary file. On the error returns above
  // it is still a local, so the file is removed with it.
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
                                             // Reports in steps of at least ten points from the
                                             // last line shown, not at fixed tens: 7, 14, 20 and
                                             // 25 percent give lines at 14 and 25.
                                             if (p == 100 || p >= sat_add(last_percent, 10)) {
                                               report_upload_progress(progress, sent, compressed);
                                               last_percent = p;
                                             }
                                           });
  if (!uploaded) return std::unexpected(SandboxImageError(std::move(uploaded.error())));
  report_upload_progress(progress, compressed, compressed);

  // The `.keep` name only makes the context directory the parent to be ensured; no such file is
  // written here. tar's -C needs the directory to exist.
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
  // Removed only once tar has succeeded. A failed removal fails the whole step, although the
  // context is already unpacked.
  if (auto r = sdk::delete_sandbox_file(proxy, kRemoteContextArchive); !r) {
    return std::unexpected(SandboxImageError(std::move(r.error())));
  }
  progress.report(BuildProgressEvent::status("Build context extracted; removed remote archive"));
  return {};
}

}  // namespace qm::cli::sbx::image
