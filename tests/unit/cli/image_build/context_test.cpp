// The build-context archive, opened with GNU tar and Python's tarfile and compared with
// the context directory, ignore rules and symbolic links included.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <set>
#include <sstream>

#include "cli/image_build/build_context.hpp"
#include "unit/core_test_support.hpp"

namespace qm::cli::sbx::image {
namespace {

namespace fs = std::filesystem;
using testing::run_capture;
using testing::shell_quote;
using testing::TempDir;
using testing::write_text;

struct Packed {
  std::string err;
  std::string archive_bytes;
  std::expected<PackedContext, SandboxImageError> result =
      std::unexpected(SandboxImageError::other(""));
};

Packed pack(const fs::path& context, const fs::path& tmpdir) {
  Packed p;
  testing::EnvVar tmp("TMPDIR", tmpdir.string());
  BuildProgress progress([&](std::string_view s) { p.err += s; }, false);
  auto archive = LocalArchive::create();
  EXPECT_TRUE(archive.has_value());
  EXPECT_TRUE(archive->path().filename().string().starts_with("quillmarsh-build-context-"));
  EXPECT_EQ(testing::file_mode(archive->path()), 0600u);
  p.result = pack_build_context(context, *archive, progress);
  p.archive_bytes = testing::read_text(archive->path());
  return p;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

TEST(BuildContext, ArchiveMatchesTheContextForTarAndPython) {
  TempDir dir;
  const fs::path ctx = dir / "ctx";
  write_text(ctx / "Dockerfile", "FROM alpine\n");
  write_text(ctx / ".dockerignore", "*.log\n!keep.log\n/build\ncache/\nvendor\n!vendor/keep.txt\n");
  write_text(ctx / "src/main.c", "int main(){}\n");
  write_text(ctx / "a.log", "x");
  write_text(ctx / "keep.log", "kept");
  write_text(ctx / "deep/x.log", "x");
  write_text(ctx / "build/out", "x");
  write_text(ctx / "src/build/out", "nested build stays");
  write_text(ctx / "cache/c", "x");
  write_text(ctx / "lib/cache", "a file named cache stays");
  write_text(ctx / "vendor/keep.txt", "x");
  std::string long_dir(110, 'd');
  write_text(ctx / long_dir / "long.txt", "long name");
  write_text(dir / "secret/id_rsa", "PRIVATE");
  fs::create_symlink(dir / "secret/id_rsa", ctx / "stolen");
  fs::create_symlink(dir / "secret", ctx / "stolen_dir");
  fs::create_symlink(ctx / "src/main.c", ctx / "main_link.c");
  fs::create_symlink(ctx, ctx / "src/loop");
  fs::create_symlink(ctx / "missing", ctx / "dangling");
  ::chmod((ctx / "src/main.c").c_str(), 0755);
  fs::create_directories(dir / "tmp");

  Packed p = pack(ctx, dir / "tmp");
  ASSERT_TRUE(p.result.has_value()) << p.result.error().text();
  EXPECT_EQ(p.result->files, 8u);
  // The local archive is gone once its holder is.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_NE(p.err.find("\u26A0\uFE0F  skipping " + (ctx / "stolen").string() +
                       ": symbolic link leads outside the build context\n"),
            std::string::npos)
      << p.err;
  EXPECT_NE(p.err.find("skipping " + (ctx / "stolen_dir").string()), std::string::npos);
  EXPECT_NE(p.err.find("skipping " + (ctx / "src/loop").string()), std::string::npos);
  EXPECT_NE(p.err.find("\u2699\uFE0F  Build context: 8 files, "), std::string::npos) << p.err;

  write_text(dir / "a.tar.gz", p.archive_bytes);
  auto listing = run_capture("tar -tzf " + shell_quote((dir / "a.tar.gz").string()));
  ASSERT_TRUE(listing.has_value());
  std::set<std::string> names = lines_of(*listing);
  EXPECT_EQ(names.size(), 8u);
  EXPECT_FALSE(names.contains("stolen"));
  EXPECT_FALSE(names.contains("vendor/keep.txt"));
  for (const auto& n : {"Dockerfile", ".dockerignore", "src/main.c", "keep.log", "src/build/out",
                        "lib/cache", "main_link.c"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  EXPECT_TRUE(names.contains(long_dir + "/long.txt"));

  fs::create_directories(dir / "out");
  ASSERT_TRUE(run_capture("tar -xzf " + shell_quote((dir / "a.tar.gz").string()) + " -C " +
                          shell_quote((dir / "out").string())));
  EXPECT_EQ(testing::read_text(dir / "out/main_link.c"), "int main(){}\n");
  EXPECT_FALSE(fs::is_symlink(dir / "out/main_link.c"));
  EXPECT_EQ(testing::read_text(dir / "out" / long_dir / "long.txt"), "long name");
  EXPECT_EQ(testing::file_mode(dir / "out/src/main.c"), 0755u);

  auto py = run_capture(
      "python3 -c 'import sys,tarfile\n"
      "t=tarfile.open(sys.argv[1])\n"
      "for m in t:\n"
      "  assert m.isreg(), m.name\n"
      "  print(m.name, m.size, oct(m.mode & 0o777), m.uid == int(sys.argv[2]))' " +
      shell_quote((dir / "a.tar.gz").string()) + " " + std::to_string(::getuid()));
  ASSERT_TRUE(py.has_value());
  auto pylines = lines_of(*py);
  EXPECT_TRUE(pylines.contains("src/main.c 13 0o755 True")) << *py;
  EXPECT_TRUE(pylines.contains("keep.log 4 0o644 True")) << *py;
  EXPECT_EQ(pylines.size(), 8u);
}

// A link inside the context goes in only when what it leads to, tested by its own path,
// is not excluded: an exclusion cannot be bypassed by naming the file another way.
TEST(BuildContext, LinksToExcludedContentAreLeftOut) {
  TempDir dir;
  const fs::path ctx = dir / "ctx";
  write_text(ctx / "Dockerfile", "FROM alpine\n");
  write_text(ctx / ".dockerignore", ".env\nsecrets\nconf/*.key\n");
  write_text(ctx / ".env", "API_KEY=1");
  write_text(ctx / "secrets/token", "TOKEN");
  write_text(ctx / "conf/a.key", "KEY");
  write_text(ctx / "conf/a.txt", "settings");
  write_text(ctx / "src/main.c", "int main(){}\n");
  fs::create_symlink(".env", ctx / "config.txt");
  fs::create_symlink("secrets", ctx / "assets");
  fs::create_symlink("../secrets/token", ctx / "src/token");
  fs::create_symlink("conf", ctx / "keys");
  fs::create_symlink("conf/a.key", ctx / "key.txt");
  fs::create_symlink("src/main.c", ctx / "main_link.c");
  fs::create_directories(dir / "tmp");

  Packed p = pack(ctx, dir / "tmp");
  ASSERT_TRUE(p.result.has_value()) << p.result.error().text();
  write_text(dir / "a.tar.gz", p.archive_bytes);
  auto listing = run_capture("tar -tzf " + shell_quote((dir / "a.tar.gz").string()));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(lines_of(*listing), (std::set<std::string>{"Dockerfile", ".dockerignore", "conf/a.txt",
                                                       "src/main.c", "keys/a.txt", "main_link.c"}));
  EXPECT_EQ(p.result->files, 6u);
}

// The walk decides which files go in (a link leading outside the context is left out); the
// archive reads them later. Whatever is put at a path in between, a link to a file outside the
// context or a folder above it replaced by such a link, is not read: the run names the file.
TEST(BuildContext, AFileReplacedAfterTheWalkIsNotArchived) {
  struct Case {
    const char* what;
    const char* path;  // in the context, replaced once the walk is over
    std::function<void(const fs::path& ctx, const fs::path& outside)> replace;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside", "a.txt",
       [](const fs::path& ctx, const fs::path& outside) {
         fs::create_symlink(outside / "secret", ctx / ".new");
         fs::rename(ctx / ".new", ctx / "a.txt");
       }},
      {"its folder, by a link to a folder outside", "sub/secret",
       [](const fs::path& ctx, const fs::path& outside) {
         fs::rename(ctx / "sub", ctx / ".old");
         fs::create_directory_symlink(outside, ctx / "sub");
       }},
      {"another file of the context", "a.txt",
       [](const fs::path& ctx, const fs::path&) {
         write_text(ctx / ".new", "written meanwhile\n");
         fs::rename(ctx / ".new", ctx / "a.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path ctx = dir / "ctx";
    const fs::path outside = dir / "outside";
    write_text(ctx / "Dockerfile", "FROM alpine\n");
    write_text(ctx / "a.txt", "inside\n");
    write_text(ctx / "sub/secret", "inside\n");
    write_text(outside / "secret", "OUTSIDE\n");
    fs::create_directories(dir / "tmp");
    testing::EnvVar tmp("TMPDIR", (dir / "tmp").string());

    // The archive's first progress line comes once the walk is over and before any file is
    // read; a terminal's in-place line shows it.
    bool replaced = false;
    BuildProgress progress(
        [&](std::string_view s) {
          if (!replaced && s.find("Creating build context archive: 0%") != std::string_view::npos) {
            c.replace(ctx, outside);
            replaced = true;
          }
        },
        true);
    auto archive = LocalArchive::create();
    ASSERT_TRUE(archive.has_value());
    auto result = pack_build_context(ctx, *archive, progress);
    progress.finish();
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(result.has_value());
    if (!result) {
      EXPECT_EQ(result.error().text(), "Build context file changed while archiving: " +
                                           (ctx / c.path).string() + " (replaced)");
    }
  }
}

// A file deeper than one path may name (4096 bytes below the context) is archived under its
// whole name, in a long-name entry that GNU tar and Python's tarfile read.
TEST(BuildContext, FilesAtAnyDepth) {
  TempDir dir;
  const fs::path ctx = dir / "ctx";
  write_text(ctx / "Dockerfile", "FROM alpine\n");
  const std::string deep =
      testing::deep_file(ctx, 45, std::string(100, 'Q'), "deep.c", "int deep;\n");
  ASSERT_GT(deep.size(), std::size_t{PATH_MAX});
  fs::create_directories(dir / "tmp");

  Packed p = pack(ctx, dir / "tmp");
  ASSERT_TRUE(p.result.has_value()) << p.result.error().text();
  write_text(dir / "a.tar.gz", p.archive_bytes);
  const std::string archive = shell_quote((dir / "a.tar.gz").string());
  EXPECT_EQ(run_capture("tar -tzf " + archive),
            std::optional<std::string>("Dockerfile\n" + deep + "\n"));
  EXPECT_EQ(run_capture("python3 -c 'import sys,tarfile\n"
                        "t=tarfile.open(sys.argv[1])\n"
                        "m=t.getmembers()[1]\n"
                        "print(len(m.name), t.extractfile(m).read().decode(), end=\"\")' " +
                        archive),
            std::optional<std::string>(std::to_string(deep.size()) + " int deep;\n"));
  // Deeper than the temporary folder's own removal reaches.
  EXPECT_TRUE(run_capture("rm -rf " + shell_quote(ctx.string())));
}

// What is neither a file nor a folder is left out with a warning that names its kind, as the
// push names it; a link to a descriptor (/dev/fd/N, a pipe behind it) or to a device leads
// outside the context. The link to the pipe was dropped without a word, as one leading nowhere.
TEST(BuildContext, WhatNoArchiveHoldsIsNamedByItsKind) {
  TempDir dir;
  const fs::path ctx = dir / "ctx";
  write_text(ctx / "Dockerfile", "FROM alpine\n");
  ASSERT_EQ(::mkfifo((ctx / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", ctx / "fifo-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (ctx / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  fs::create_symlink("/dev/fd/" + std::to_string(fds[0]), ctx / "pipe");
  fs::create_symlink("/dev/null", ctx / "null");
  fs::create_directories(dir / "tmp");
  Packed p = pack(ctx, dir / "tmp");
  for (int fd : {sock, fds[0], fds[1]}) ::close(fd);
  ASSERT_TRUE(p.result.has_value()) << p.result.error().text();
  EXPECT_EQ(p.result->files, 1u);
  std::vector<std::string> warnings;
  std::istringstream in(p.err);
  for (std::string line; std::getline(in, line);)
    if (line.find("skipping") != std::string::npos) warnings.push_back(line);
  const std::string at = ctx.string();
  const std::string warn = "\u26a0\ufe0f  skipping " + at;
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          warn + "/fifo: a named pipe (FIFO), not a regular file or directory",
                          warn + "/fifo-link: a named pipe (FIFO), not a regular file or directory",
                          warn + "/null: symbolic link leads outside the build context",
                          warn + "/pipe: symbolic link leads outside the build context",
                          warn + "/sock: a socket, not a regular file or directory"}));
}

TEST(BuildContext, EmptyContextAndParseErrors) {
  TempDir dir;
  fs::create_directories(dir / "ctx");
  fs::create_directories(dir / "tmp");
  Packed p = pack(dir / "ctx", dir / "tmp");
  ASSERT_TRUE(p.result.has_value());
  EXPECT_EQ(p.result->files, 0u);
  // No spinner off a terminal: only the summary line shows.
  EXPECT_EQ(p.err, "\u2699\uFE0F  Build context: 0 files, 0 B uncompressed, " +
                       format_byte_size(p.result->compressed) + " compressed\n");
  write_text(dir / "e.tar.gz", p.archive_bytes);
  auto size = run_capture("gzip -dc " + shell_quote((dir / "e.tar.gz").string()) + " | wc -c");
  EXPECT_EQ(size, std::optional<std::string>("1024\n"));

  write_text(dir / "ctx/.dockerignore", "[abc\n");
  Packed bad = pack(dir / "ctx", dir / "tmp");
  ASSERT_FALSE(bad.result.has_value());
  const std::string ignore = (dir / "ctx/.dockerignore").string();
  EXPECT_EQ(bad.result.error().text(),
            "failed to parse " + ignore + ": " + ignore +
                ": line 1: error parsing glob '[abc': unclosed character class; missing ']'");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace qm::cli::sbx::image
