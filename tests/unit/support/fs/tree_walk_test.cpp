#include "support/fs/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fs/read_file.hpp"
#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

namespace fs = std::filesystem;

// Records what the walk meets, one line each: "F rel" for a file (with "<- link" when a link
// led there, and "=real" when its real path differs), "D rel" for a folder, "out path",
// "loop path" and "nowhere path" for links left out, "S rel" for anything else.
struct Recorder : TreeVisitor {
  std::vector<std::string> seen;
  std::optional<std::string> skip_folder;  // a rel not walked into
  std::size_t most_open = 0;

  static std::string describe(const TreeEntry& e) {
    std::string line(e.rel);
    if (e.via_link) line += " <- link";
    if (!e.real.empty() && e.real != e.rel) line += " =" + std::string(e.real);
    return line;
  }
  std::expected<bool, IoError> folder(const TreeEntry& e) override {
    seen.push_back("D " + describe(e));
    return e.rel != skip_folder;  // never equal when there is none
  }
  std::expected<void, IoError> file(const TreeEntry& e) override {
    seen.push_back((S_ISREG(e.st->st_mode) ? "F " : "S ") + describe(e));
    // The entry opens from its folder's descriptor, whatever its path's length.
    if (S_ISREG(e.st->st_mode)) {
      auto f = open_regular_file(std::string(e.name), {.follow_links = false, .dir_fd = e.dir_fd});
      EXPECT_TRUE(f) << e.path;
      if (f) {
        EXPECT_EQ(file_id(f->st), file_id(*e.st)) << e.path;
      }
    }
    most_open = std::max(most_open, open_descriptors());
    return {};
  }
  std::expected<void, IoError> link_left_out(std::string_view path, LinkFault fault,
                                             const IoError&) override {
    const char* kind = fault == LinkFault::Outside ? "out "
                       : fault == LinkFault::Loop  ? "loop "
                                                   : "nowhere ";
    seen.push_back(kind + std::string(path));
    return {};
  }
  static std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  }
};

std::vector<std::string> walk(const std::string& start, TreeWalkRules rules = {},
                              Recorder* into = nullptr) {
  Recorder local;
  Recorder& r = into ? *into : local;
  auto walked = walk_tree(start, r, rules);
  EXPECT_TRUE(walked) << (walked ? "" : walked.error().path + ": " + walked.error().error.text());
  return r.seen;
}

TEST(TreeWalk, LinksAreFollowedWhileTheyStayInTheRoot) {
  testing::TempDir dir;
  testing::write_text(dir / "secret", "KEY");
  fs::create_directories(dir / "t/sub");
  fs::create_directories(dir / "elsewhere");
  testing::write_text(dir / "t/sub/real.txt", "real");
  fs::create_symlink(dir / "secret", dir / "t/abs-out");          // absolute, out
  fs::create_symlink("../secret", dir / "t/rel-out");             // relative, out
  fs::create_symlink("../elsewhere", dir / "t/dir-out");          // a folder, out
  fs::create_symlink("sub/real.txt", dir / "t/in");               // in
  fs::create_symlink("sub", dir / "t/dir-in");                    // a folder, in
  fs::create_symlink("../t/sub/real.txt", dir / "t/out-and-in");  // out, and back in
  fs::create_symlink("sub/../../secret", dir / "t/in-and-out");   // in, and out
  fs::create_symlink("..", dir / "t/sub/up");                     // back to a folder walked
  fs::create_symlink("gone", dir / "t/dangling");
  fs::create_symlink("self", dir / "t/self");             // a loop of links
  fs::create_symlink("rel-out", dir / "t/via-link-out");  // a link to a link out
  testing::CurrentDir cd(dir.path());
  const std::vector<std::string> expected = {
      "D ",
      "out t/abs-out",
      "nowhere t/dangling",
      "D dir-in <- link =sub",
      "F dir-in/real.txt =sub/real.txt",
      "loop t/dir-in/up",
      "out t/dir-out",
      "F in <- link =sub/real.txt",
      "out t/in-and-out",
      "F out-and-in <- link =sub/real.txt",
      "out t/rel-out",
      "nowhere t/self",
      "D sub",
      "F sub/real.txt",
      "loop t/sub/up",
      "out t/via-link-out",
  };
  EXPECT_EQ(walk("t", {.real_paths = true}), expected);
  // The start is followed as the user names it: a link to a folder elsewhere is walked, and it
  // is the root of the links below it.
  fs::create_symlink(dir / "t/sub", dir / "named");
  EXPECT_EQ(walk("named"), (std::vector<std::string>{"D ", "F real.txt", "out named/up"}));
}

// With a root of its own, the start is judged like a link: a path through a link out of the
// root is left out, one that stays in is walked under the name it was given.
TEST(TreeWalk, AStartBelowARoot) {
  testing::TempDir dir;
  fs::create_directories(dir / "root/src");
  fs::create_directories(dir / "outside");
  testing::write_text(dir / "root/src/a.py", "a");
  testing::write_text(dir / "outside/key", "KEY");
  fs::create_symlink("../outside", dir / "root/out");
  fs::create_symlink("src", dir / "root/in");
  testing::CurrentDir cd(dir / "root");
  EXPECT_EQ(walk("out/key", {.root = "."}), (std::vector<std::string>{"out out/key"}));
  EXPECT_EQ(walk("in", {.root = ".", .real_paths = true}),
            (std::vector<std::string>{"D  =src", "F a.py =src/a.py"}));
  EXPECT_EQ(walk("src/a.py", {.root = "."}), (std::vector<std::string>{"F "}));
}

TEST(TreeWalk, OrderLeftOutNamesAndSpecialFiles) {
  testing::TempDir dir;
  for (const char* name : {"b", "B", "_c", "a"}) testing::write_text(dir / "t" / name, name);
  fs::create_directories(dir / "t/.git/objects");
  testing::write_text(dir / "t/.git/HEAD", "ref");
  fs::create_directories(dir / "t/skipped");
  testing::write_text(dir / "t/skipped/x", "x");
  ASSERT_EQ(::mkfifo((dir / "t/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "t/sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  testing::CurrentDir cd(dir.path());
  Recorder r;
  r.skip_folder = "skipped";
  walk("t", {.leave_out = ".git"}, &r);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"D ", "F B", "F _c", "F a", "F b", "S pipe",
                                              "D skipped", "S sock"}));
  ::close(sock);
  EXPECT_EQ(not_archived_text("t/pipe", S_IFIFO | 0600),
            "skipping t/pipe: a named pipe (FIFO), not a regular file or directory");
  EXPECT_EQ(link_outside_text("t/x", "the pushed folder"),
            "skipping t/x: symbolic link leads outside the pushed folder");
}

// A path through /proc's links to descriptors (/dev/fd/N, /proc/self/fd/N, /dev/stdin) leads
// to what the system opens there, whatever the link's text says ("pipe:[N]", "socket:[N]",
// "/tmp/x (deleted)"): a pipe, a socket, a terminal or a device is named by its kind, and a
// regular file is that file, deleted or not, read where the entry says it is. Below a root such
// a link leads outside it, or to what it reaches inside. The links that lead nowhere, dangling
// or in a loop, still do. A pipe and a socket were taken for links that lead nowhere, and a
// deleted file for the file its link's text names.
TEST(TreeWalk, LinksToDescriptorsLeadWhereTheSystemOpens) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  // Records what each entry is: a regular file with what a read where the entry says yields,
  // "(unnamed)" when no folder holds it; anything else by the warning that leaves it out.
  struct Kinds : Recorder {
    std::expected<void, IoError> file(const TreeEntry& e) override {
      if (!S_ISREG(e.st->st_mode)) {
        seen.push_back(not_archived_text(e));
        return {};
      }
      auto f = e.name.empty() ? open_regular_file("/proc/self/fd/" + std::to_string(e.dir_fd))
                              : open_regular_file(std::string(e.name),
                                                  {.follow_links = false, .dir_fd = e.dir_fd});
      if (!f) return std::unexpected(f.error());
      EXPECT_EQ(file_id(f->st), file_id(*e.st)) << e.path;
      auto text = read_whole(*f, 100);
      if (!text) return std::unexpected(text.error());
      seen.push_back("F " + describe(e) + ": " + *text + (e.name.empty() ? " (unnamed)" : ""));
      return {};
    }
  };
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd pipe_in(fds[0]), pipe_out(fds[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const UniqueFd sock(fds[0]), peer(fds[1]);
  const UniqueFd terminal_side(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal_side.valid());
  ASSERT_EQ(::grantpt(terminal_side.get()), 0);
  ASSERT_EQ(::unlockpt(terminal_side.get()), 0);
  const UniqueFd terminal(::open(::ptsname(terminal_side.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  ASSERT_EQ(::isatty(terminal.get()), 1);
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  const UniqueFd fifo(::open("fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  testing::write_text(dir / "kept.txt", "kept");
  const UniqueFd kept(::open("kept.txt", O_RDONLY | O_CLOEXEC));
  testing::write_text(dir / "gone.txt", "gone");
  const UniqueFd gone(::open("gone.txt", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::unlink("gone.txt"), 0);
  // A file named as the deleted one's link text says: the link does not lead to it.
  testing::write_text(dir / "gone.txt (deleted)", "planted");
  testing::write_text("t/sub/in.txt", "in");
  const UniqueFd folder(::open("t/sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd in_tree(::open("t/sub/in.txt", O_RDONLY | O_CLOEXEC));
  for (const UniqueFd* fd : {&fifo, &null, &kept, &gone, &folder, &in_tree})
    ASSERT_TRUE(fd->valid());
  fs::create_symlink("nothing", "dangling");
  const auto dev_fd = [](const UniqueFd& fd) { return "/dev/fd/" + std::to_string(fd.get()); };
  const auto skipped = [](const std::string& path, std::string_view kind) {
    return fmt::format("skipping {}: {}, not a regular file or directory", path, kind);
  };
  const std::string pipe_by_thread = "/proc/thread-self/fd/" + std::to_string(pipe_out.get());
  struct Case {
    std::string start;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {dev_fd(pipe_in), {skipped(dev_fd(pipe_in), "a pipe")}},
      {pipe_by_thread, {skipped(pipe_by_thread, "a pipe")}},
      {dev_fd(sock), {skipped(dev_fd(sock), "a socket")}},
      {dev_fd(terminal), {skipped(dev_fd(terminal), "a device")}},
      {dev_fd(null), {skipped(dev_fd(null), "a device")}},
      {dev_fd(fifo), {skipped(dev_fd(fifo), "a named pipe (FIFO)")}},
      {dev_fd(kept), {"F : kept"}},
      {dev_fd(gone), {"F : gone (unnamed)"}},
      {dev_fd(folder), {"D ", "F in.txt: in"}},
      {"dangling", {"nowhere dangling"}},
  };
  for (const auto& [start, seen] : cases) {
    Kinds r;
    auto walked = walk_tree(start, r);
    ASSERT_TRUE(walked) << start << ": " << walked.error().error.text();
    ASSERT_EQ(r.seen, seen) << start;
    // The kind named is the one stat(2), which follows /proc's links, tells.
    struct stat st {};
    ASSERT_EQ(::stat(start.c_str(), &st) == 0, start != "dangling");
    const std::string_view word = S_ISFIFO(st.st_mode)   ? "pipe"
                                  : S_ISSOCK(st.st_mode) ? "socket"
                                  : S_ISCHR(st.st_mode)  ? "device"
                                  : S_ISDIR(st.st_mode)  ? "D "
                                  : S_ISREG(st.st_mode)  ? "F "
                                                         : "nowhere";
    EXPECT_NE(r.seen[0].find(word), std::string::npos) << start;
  }
  // Below the start, such links lead out of the tree, or to what they reach inside it.
  for (const auto& [name, fd] :
       std::vector<std::pair<std::string, const UniqueFd*>>{{"pipe", &pipe_in},
                                                            {"sock", &sock},
                                                            {"null", &null},
                                                            {"kept", &kept},
                                                            {"gone", &gone},
                                                            {"sub-again", &folder},
                                                            {"in", &in_tree}})
    fs::create_symlink(dev_fd(*fd), "t/" + name);
  fs::create_symlink("nothing", "t/dangling");
  fs::create_symlink("loop-b", "t/loop-a");
  fs::create_symlink("loop-a", "t/loop-b");
  Kinds r;
  walk("t", {.real_paths = true}, &r);
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "D ", "nowhere t/dangling", "out t/gone", "F in <- link =sub/in.txt: in",
                        "out t/kept", "nowhere t/loop-a", "nowhere t/loop-b", "out t/null",
                        "out t/pipe", "out t/sock", "D sub", "F sub/in.txt: in",
                        "D sub-again <- link =sub", "F sub-again/in.txt =sub/in.txt: in"}));
  // Where the current folder is the root, a start through such a link is judged the same.
  fs::create_symlink(dev_fd(pipe_in), "pipe-link");
  EXPECT_EQ(walk("pipe-link", {.root = "."}), (std::vector<std::string>{"out pipe-link"}));
}

// A tree deeper than any path the system takes whole (PATH_MAX): every file is met, at any
// depth, with its path below the start, and the walk holds a bounded number of descriptors.
// A link at the bottom that leads back to the top is inside; one that climbs out is not.
TEST(TreeWalk, TreesDeeperThanAPathTheSystemTakesWhole) {
  testing::TempDir dir;
  fs::create_directories(dir / "t");
  testing::write_text(dir / "t/top.txt", "top");
  testing::write_text(dir / "outside.txt", "out");
  constexpr int kLevels = 400;
  const std::string name(10, 'Q');
  const std::string deep = testing::deep_file(dir / "t", kLevels, name, "deep.txt", "deep\n");
  const std::string bottom = deep.substr(0, deep.size() - std::string_view("deep.txt").size());
  ASSERT_GT(bottom.size(), std::size_t{PATH_MAX});
  std::string up;
  for (int i = 0; i < kLevels; ++i) up += "../";
  {
    auto at = open_at(AT_FDCWD, (dir / "t").string() + "/" + bottom, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(at) << at.error().text();
    ASSERT_EQ(::symlinkat((up + "top.txt").c_str(), at->get(), "back"), 0);
    ASSERT_EQ(::symlinkat((up + "../outside.txt").c_str(), at->get(), "leak"), 0);
  }
  testing::CurrentDir cd(dir.path());
  const std::size_t before = Recorder::open_descriptors();
  Recorder r;
  walk("t", {.real_paths = true}, &r);
  // The root, each folder, then the bottom's entries, then the top's file.
  ASSERT_EQ(r.seen.size(), 1 + kLevels + 4u);
  EXPECT_EQ(r.seen[1], "D " + name);
  EXPECT_EQ(r.seen[kLevels], "D " + bottom.substr(0, bottom.size() - 1));
  EXPECT_EQ(r.seen[kLevels + 1], "F " + bottom + "back <- link =top.txt");
  EXPECT_EQ(r.seen[kLevels + 2], "F " + deep);
  EXPECT_EQ(r.seen[kLevels + 3], "out t/" + bottom + "leak");
  EXPECT_EQ(r.seen.back(), "F top.txt");
  EXPECT_LT(r.most_open, before + 40);
  // The file opens by its path too, however long.
  auto read = read_file("t/" + deep, 100);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "deep\n");
  EXPECT_TRUE(testing::run_capture("rm -rf " + testing::shell_quote((dir / "t").string())));
}

// Where the process may open few files (ulimit -n 20), the walk keeps fewer folders open: a
// deep tree is walked with a handful of descriptors to spare, as a walk by paths was, and so
// are folders each entered through a link in the one before, opened again by that link. One
// such link that leads elsewhere by then fails the walk as a change.
TEST(TreeWalk, AFewFreeDescriptorsAreEnough) {
  testing::TempDir dir;
  fs::create_directories(dir / "t/c/other");
  constexpr int kLevels = 60;
  const std::string deep = testing::deep_file(dir / "t", kLevels, "D", "deep.txt", "deep\n");
  constexpr int kLinked = 12;
  for (int i = 0; i <= kLinked; ++i) {
    fs::create_directories(dir / "t/c" / std::to_string(i));
    if (i < kLinked)
      fs::create_symlink("../" + std::to_string(i + 1), dir / "t/c" / std::to_string(i) / "next");
  }
  testing::write_text(dir / "t/c" / std::to_string(kLinked) / "end.txt", "end");
  testing::CurrentDir cd(dir.path());
  // Retargets the first link once the walk is at the end of the chain, if asked.
  struct Retargeting : Recorder {
    bool retarget = false;
    std::expected<void, IoError> file(const TreeEntry& e) override {
      if (retarget && e.name == "end.txt") {
        fs::remove("t/c/0/next");
        fs::create_symlink("../other", "t/c/0/next");
        retarget = false;
      }
      return Recorder::file(e);
    }
  };
  auto walk_with_few_descriptors = [](Retargeting& r) {
    struct rlimit before {};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit few = before;
    few.rlim_cur = Recorder::open_descriptors() + 8;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    auto walked = walk_tree("t", r);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    return walked;
  };
  Retargeting r;
  auto walked = walk_with_few_descriptors(r);
  ASSERT_TRUE(walked) << walked.error().path << ": " << walked.error().error.text();
  EXPECT_EQ(std::ranges::count(r.seen, "F " + deep), 1);
  std::string linked = "c/0";
  for (int i = 1; i <= kLinked; ++i) linked += "/next";
  EXPECT_EQ(std::ranges::count(r.seen, "F " + linked + "/end.txt"), 1);

  Retargeting changed;
  changed.retarget = true;
  walked = walk_with_few_descriptors(changed);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().error.text(),
            "changed while being walked: another file is in its place");
}

// Where a link leads is told by a climb from what it leads to, which takes descriptors: a climb
// that finds none left fails the walk, naming the link and why. It was taken for a climb that
// reached the top, and the link, which leads inside, was left out as one that leads outside.
TEST(TreeWalk, ALinkIsNeverCalledOutsideForWantOfDescriptors) {
  testing::TempDir dir;
  fs::create_directories(dir / "t/sub");
  testing::write_text(dir / "t/a.txt", "a");
  testing::write_text(dir / "t/sub/f.txt", "f");
  fs::create_symlink("sub/f.txt", dir / "t/l");
  testing::CurrentDir cd(dir.path());
  // Takes every descriptor but `spare` once it has met a.txt, the entry before the link, and
  // gives them back at the file the link leads to.
  struct Hog : Recorder {
    std::size_t spare = 0;
    std::vector<UniqueFd> held;
    std::expected<void, IoError> file(const TreeEntry& e) override {
      if (e.name == "f.txt") held.clear();
      auto r = Recorder::file(e);
      if (e.name == "a.txt") {
        for (;;) {
          UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          if (!fd.valid()) break;
          held.push_back(std::move(fd));
        }
        held.resize(held.size() - std::min(spare, held.size()));
      }
      return r;
    }
  };
  for (std::size_t spare = 0; spare < 6; ++spare) {
    Hog r;
    r.spare = spare;
    auto walked = walk_tree("t", r);
    r.held.clear();
    EXPECT_EQ(std::ranges::count(r.seen, "out t/l"), 0) << spare;
    if (walked) {
      EXPECT_EQ(std::ranges::count(r.seen, "F l <- link"), 1) << spare;
    } else {
      EXPECT_EQ(walked.error().path, "t/l") << spare;
      EXPECT_EQ(walked.error().error.code, std::error_code(EMFILE, std::generic_category()));
    }
  }
}

}  // namespace
}  // namespace qm::support
