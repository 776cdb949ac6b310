#pragma once

// The build context of an image build: the Dockerfile's directory less what its
// `.dockerignore` excludes, packed into a gzip-compressed tar file in the temporary directory,
// uploaded into the builder sandbox and unpacked there by the sandbox's own tar. Every local
// I/O error names its path.
//
// The context is walked as every archived or pushed tree is (support/fs/tree_walk): symbolic
// links are followed only while they stay inside the context directory, and a link that leads
// outside it (to ~/.ssh, say) or back into a directory being walked is left out with a
// warning, so an untrusted checkout cannot smuggle the user's files into an image; a pipe,
// socket or device is left out with a warning too, since no archive entry carries it. Files
// are archived at any depth.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/image_build/error.hpp"
#include "cli/image_build/progress.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "support/fs/temp_file.hpp"

namespace qm::cli::sbx::image {

inline constexpr std::string_view kRemoteContextArchive =
    "/var/lib/quillmarsh/rootfs-builder/build/context.tar.gz";
inline constexpr std::string_view kRemoteContextDir =
    "/var/lib/quillmarsh/rootfs-builder/build/context";

// "1023 B", "1.00 KiB", "10.0 KiB", "1024 KiB", "16777216 TiB".
std::string format_byte_size(std::uint64_t bytes);

// done × 100 / total (the product saturating), 100 when total is 0.
std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total);

struct ContextFile {
  std::filesystem::path absolute_path;
  std::string archive_name;  // relative, "/"-separated, lossy UTF-8
  std::uint64_t size = 0;
  // The file the walk found there: the archive reads that file or none.
  dev_t device = 0;
  ino_t inode = 0;
  // Where a link on the way led: the same file under its own name in the context, which is
  // opened, as more links than one path may pass (40) can lead to a file.
  std::filesystem::path real_path;
};

// Walks the context (entries in byte order of their names, depth first) and takes each file's
// size from the walk's look. Warnings for what is left out go through `progress`.
[[nodiscard]] std::expected<std::vector<ContextFile>, SandboxImageError> load_dockerignore(
    const std::filesystem::path& context_dir, BuildProgress& progress);

// The local archive: a 0600 file created exclusively in TMPDIR (else /tmp), removed when
// this object goes, whatever happened in between, and on an interrupt.
class LocalArchive {
 public:
  [[nodiscard]] static std::expected<LocalArchive, SandboxImageError> create();
  const std::filesystem::path& path() const { return file_.path(); }
  int fd() const { return file_.fd(); }
  void close_fd() { file_.close_fd(); }

 private:
  explicit LocalArchive(support::TempFile file) : file_(std::move(file)) {}
  support::TempFile file_;
};

struct PackedContext {
  std::size_t files = 0;
  std::uint64_t total = 0;       // uncompressed bytes of the files
  std::uint64_t compressed = 0;  // size of the archive
};

// Packs the context into `archive` with its progress lines and summary line.
[[nodiscard]] std::expected<PackedContext, SandboxImageError> pack_build_context(
    const std::filesystem::path& context_dir, LocalArchive& archive, BuildProgress& progress);

// The build context made locally, before anything remote exists: a local fault (a missing or
// full TMPDIR, an unreadable file) is then never taken for the builder's.
struct LocalContext {
  LocalArchive archive;
  PackedContext packed;
};

// Checks that the context is a directory and packs it into a new local archive; an empty path
// (a Dockerfile with no folder of the user's beside it) gives an archive of no files.
[[nodiscard]] std::expected<LocalContext, SandboxImageError> make_local_context(
    const std::filesystem::path& context_dir, BuildProgress& progress);

// Uploads the archive into the builder sandbox and unpacks it there; the caller's archive goes
// with its holder.
[[nodiscard]] std::expected<void, SandboxImageError> upload_build_context(
    const sdk::SandboxProxyClient& proxy, const LocalContext& context, BuildProgress& progress);

}  // namespace qm::cli::sbx::image
