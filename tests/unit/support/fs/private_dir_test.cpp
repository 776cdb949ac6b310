/*
 * Runs create_private_dir_all on trees under the temp directory named by process id, with the
 * process-wide umask set just around the call, then reads back each level's mode.
 */
#include "support/fs/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The mask drops the file-type bits but keeps setuid, setgid and sticky, so a stray one fails the
// comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateDir, CreatesMissingLevelsOwnerOnlyAndLeavesExistingOnes) {
  fs::path root = fs::temp_directory_path() / ("qm_private_dir_" + std::to_string(getpid()));
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  // With nothing masked, a level made with mkdir's usual 0777 would show as 0777, not pass as 0700
  // by the umask's help.
  const mode_t old_umask = ::umask(0);
  auto made = qm::support::create_private_dir_all(root / "a" / "b");
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_TRUE(qm::support::create_private_dir_all(root / "a" / "b"));

  std::ofstream(root / "file") << "x";
  auto blocked = qm::support::create_private_dir_all(root / "file" / "c");
  EXPECT_FALSE(blocked);
  fs::remove_all(root);
}

// Whatever the umask takes away, even the owner's own bits, what is made is 0700.
TEST(PrivateDir, ExactModeUnderAnyUmask) {
  // Under 0277 a plain mkdir of 0700 gives 0500, where a non-root owner could not create the next
  // level.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    fs::path root = fs::temp_directory_path() / ("qm_private_mask_" + std::to_string(getpid()));
    fs::create_directories(root);
    const mode_t old_umask = ::umask(mask);
    auto made = qm::support::create_private_dir_all(root / "a" / "b" / "c");
    ::umask(old_umask);
    ASSERT_TRUE(made) << made.error().text();
    for (const fs::path& p : {root / "a", root / "a" / "b", root / "a" / "b" / "c"})
      EXPECT_EQ(mode_of(p), 0700u) << p;
    // The next mask reuses this path, and levels left over would not be created under it.
    fs::remove_all(root);
  }
}

}  // namespace
