#include "cli/app/build_context.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "unit/core_test_support.hpp"

namespace qm::cli::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

// Python's tarfile's view of the archive: [name, type, mode, size, mtime, data or null].
json tarfile_listing(const fs::path& archive) {
  auto out = testing::run_capture(
      "python3 -c 'import json,sys,tarfile\n"
      "t = tarfile.open(sys.argv[1], \"r:gz\")\n"
      "print(json.dumps([[m.name, m.type.decode(), m.mode & 0o7777, m.size, m.mtime,"
      " t.extractfile(m).read().decode(\"latin-1\") if m.isfile() else None] for m in t]))' " +
      testing::shell_quote(archive.string()));
  EXPECT_TRUE(out);
  return out ? json::parse(*out) : json();
}

std::string archive(const std::vector<DockerStep>& steps, std::string_view dockerfile = "FROM x") {
  auto a = build_context_archive(steps, dockerfile);
  EXPECT_TRUE(a) << (a ? "" : a.error().text());
  return a ? *a : std::string();
}

DockerStep copy(std::string src) {
  return {BuildInstruction::Copy, {std::move(src), "/app/"}, {}};
}
DockerStep add(std::string src) {
  return {BuildInstruction::Add, {std::move(src), "/app/"}, {}};
}

TEST(AppBuildContext, OnlyTheDockerfileWithoutLocalSources) {
  const std::string gz =
      archive({{BuildInstruction::Run, {"x"}, {}}, {BuildInstruction::Env, {"K", "V"}, {}}},
              "FROM base\nRUN x");
  // gzip header: magic, deflate, no flags, mtime 0, OS 255.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);
  const std::string tar = gunzip(gz);
  ASSERT_EQ(tar.size(), 512u * 4);  // header, one data block, two end blocks
  EXPECT_EQ(tar.substr(0, 11), std::string("Dockerfile\0", 11));
  EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(tar.substr(136, 12), std::string("00000000000\0", 12));  // mtime 0
  EXPECT_EQ(tar[156], '0');
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
  // The checksum: the sum of the header's bytes with its own field counted as spaces.
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[i]);
  EXPECT_EQ(std::stoul(tar.substr(148, 6), nullptr, 8), sum);
  EXPECT_EQ(tar.substr(512, 17), "FROM base\nRUN x" + std::string(2, '\0'));
  EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));
}

TEST(AppBuildContext, SourcesInStepOrderReadableByTarfileAndGnuTar) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  testing::write_text(dir / "requirements.txt", "flask\n");
  testing::write_text(dir / "src/a.py", "print(1)\n");
  testing::write_text(dir / "src/pkg/b.py", "b\n");
  const std::string long_name(120, 'n');
  testing::write_text(dir / "src/pkg" / long_name, "long");
  fs::create_directories(dir / "build.git");
  testing::write_text(dir / "build.git/f", "kept");
  testing::write_text(dir / "vendor/.git/config", "skip");
  fs::create_symlink("requirements.txt", dir / "link.txt");
  ::chmod((dir / "src/a.py").c_str(), 0751);

  const std::string gz =
      archive({copy("requirements.txt"), add("src/"), add("https://example.com/x.tgz"),
               add("git://example.com/r.git"), add("ssh://git@sub.github.com/x/y.git"),
               add("ftp://other.example/x"), add("missing/path"), add("vendor/.git/config"),
               add(".git"), add("build.git"), copy("link.txt"), copy("./src/pkg/b.py")});
  testing::write_text(dir / "ctx.tgz", gz);
  const json listing = tarfile_listing(dir / "ctx.tgz");
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e[0]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"requirements.txt", "src", "src/a.py", "src/pkg",
                                      "src/pkg/b.py", "src/pkg/" + long_name, "build.git",
                                      "build.git/f", "link.txt", "src/pkg/b.py", "Dockerfile"}));
  EXPECT_EQ(listing[2][2], 0751);
  EXPECT_EQ(listing[1][1], "5");
  EXPECT_EQ(listing[8][5], "flask\n");  // the link is stored as the file it points to
  EXPECT_EQ(listing[8][1], "0");
  EXPECT_EQ(listing[5][5], "long");
  EXPECT_EQ(listing.back()[2], 0644);
  EXPECT_EQ(listing.back()[4], 0);
  EXPECT_EQ(listing.back()[3], 6);

  auto gnu = testing::run_capture("tar -tzf " + testing::shell_quote((dir / "ctx.tgz").string()));
  ASSERT_TRUE(gnu);
  EXPECT_NE(gnu->find("src/pkg/" + long_name + "\n"), std::string::npos);
  EXPECT_TRUE(gnu->ends_with("Dockerfile\n"));
}

// A link is followed, and stored as what it leads to, while it stays in the current folder;
// one that leads out (named by a step, on the way to a source, or below a directory source) is
// left out with a warning, in the order the walk meets them.
TEST(AppBuildContext, LinksLeavingTheFolderAreLeftOutWithAWarning) {
  testing::TempDir elsewhere;
  testing::write_text(elsewhere / "secret", "private key");
  testing::write_text(elsewhere / "sub/key", "another");
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  testing::write_text(dir / "inside.txt", "inside");
  testing::write_text(dir / "src/a.py", "a");
  fs::create_symlink(elsewhere / "secret", dir / "key");
  fs::create_symlink(elsewhere / "sub", dir / "sub-out");
  fs::create_symlink(elsewhere / "secret", dir / "src/leak");
  fs::create_symlink(elsewhere / "sub", dir / "src/outdir");
  fs::create_symlink("../inside.txt", dir / "src/up");
  fs::create_symlink("/proc/cpuinfo", dir / "cpuinfo");

  std::string warnings;
  auto gz = build_context_archive(
      {copy("key"), copy("sub-out/key"), add("src"), copy("cpuinfo"), copy("inside.txt")}, "FROM x",
      [&](std::string_view w) { warnings += w; });
  ASSERT_TRUE(gz) << gz.error().text();
  testing::write_text(dir / "ctx.tgz", *gz);
  const json listing = tarfile_listing(dir / "ctx.tgz");
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e[0]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"src", "src/a.py", "src/up", "inside.txt", "Dockerfile"}));
  EXPECT_EQ(listing[2][1], "0");
  EXPECT_EQ(listing[2][5], "inside");
  const std::string tail = ": symbolic link leads outside the build context (the current folder)\n";
  EXPECT_EQ(warnings, "Warning: skipping key" + tail + "Warning: skipping sub-out/key" + tail +
                          "Warning: skipping src/leak" + tail + "Warning: skipping src/outdir" +
                          tail + "Warning: skipping cpuinfo" + tail);
}

// A kernel file in the folder (here the root folder's /proc) is refused, never archived as the
// empty file its size shows.
TEST(AppBuildContext, KernelFilesAreRefused) {
  testing::CurrentDir cd("/");
  for (const std::string source : {"proc/cpuinfo", "proc/self/environ", "proc/self/status"}) {
    auto r = build_context_archive({copy(source)}, "FROM x");
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().text(), source +
                                    " is a kernel file: its size does not tell what it holds, so "
                                    "it cannot be archived");
  }
}

TEST(AppBuildContext, Failures) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  fs::create_directories(dir / "sub");
  testing::write_text(dir / "f", "f");
  fs::create_directories(dir / "loop/inner");
  fs::create_symlink("..", dir / "loop/inner/up");

  const std::vector<std::pair<DockerStep, std::string>> cases = {
      {copy("missing.txt"),
       "No such file or directory (os error 2) when getting metadata for missing.txt"},
      {copy("/etc/hosts"), "paths in archives must be relative when setting path for /etc/hosts"},
      {copy("sub/../f"), "paths in archives must not have `..` when setting path for sub/../f"},
      {copy("."), "paths in archives must have at least one component when setting path for ."},
      {copy("loop"), "symbolic link cycle at loop/inner/up: the directory contains itself"},
  };
  for (const auto& [step, text] : cases) {
    auto r = build_context_archive({step}, "FROM x");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
}

// What is neither a file nor a folder (a pipe, a socket) no archive entry carries: it is left
// out with a warning that names it, never opened, as `qm sbx image create` and `qm git push`
// leave it out.
TEST(AppBuildContext, PipesAreLeftOutWithAWarning) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  testing::write_text(dir / "withfifo/a.txt", "a");
  ASSERT_EQ(::mkfifo((dir / "withfifo/p").c_str(), 0644), 0);
  std::string warnings;
  auto gz = build_context_archive({copy("pipe"), add("withfifo")}, "FROM x",
                                  [&](std::string_view w) { warnings += w; });
  ASSERT_TRUE(gz) << gz.error().text();
  testing::write_text(dir / "ctx.tgz", *gz);
  std::vector<std::string> names;
  for (const auto& e : tarfile_listing(dir / "ctx.tgz")) names.push_back(e[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"withfifo", "withfifo/a.txt", "Dockerfile"}));
  EXPECT_EQ(warnings,
            "Warning: skipping pipe: a named pipe (FIFO), not a regular file or directory\n"
            "Warning: skipping withfifo/p: a named pipe (FIFO), not a regular file or directory\n");
}

// Each kind is named as `qm sbx image create` and `qm git push` name it; a link to a
// descriptor (/dev/fd/N, a pipe behind it) or to a device leads outside the current folder.
// The link to the pipe failed the build, as a link that leads nowhere.
TEST(AppBuildContext, WhatNoArchiveHoldsIsNamedByItsKind) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  testing::write_text(dir / "data/a.txt", "a");
  ASSERT_EQ(::mkfifo((dir / "data/fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", dir / "data/fifo-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "data/sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  fs::create_symlink("/dev/fd/" + std::to_string(fds[0]), dir / "data/pipe");
  fs::create_symlink("/dev/null", dir / "data/null");
  std::string warnings;
  auto gz =
      build_context_archive({copy("data")}, "FROM x", [&](std::string_view w) { warnings += w; });
  for (int fd : {sock, fds[0], fds[1]}) ::close(fd);
  ASSERT_TRUE(gz) << gz.error().text();
  testing::write_text(dir / "ctx.tgz", *gz);
  std::vector<std::string> names;
  for (const auto& e : tarfile_listing(dir / "ctx.tgz")) names.push_back(e[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"data", "data/a.txt", "Dockerfile"}));
  const std::string outside =
      ": symbolic link leads outside the build context (the current folder)\n";
  EXPECT_EQ(warnings,
            "Warning: skipping data/fifo: a named pipe (FIFO), not a regular file or directory\n"
            "Warning: skipping data/fifo-link: a named pipe (FIFO), not a regular file or "
            "directory\n"
            "Warning: skipping data/null" +
                outside + "Warning: skipping data/pipe" + outside +
                "Warning: skipping data/sock: a socket, not a regular file or directory\n");
}

}  // namespace
}  // namespace qm::cli::app
