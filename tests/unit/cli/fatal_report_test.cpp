#include "support/fatal.hpp"

#include <gtest/gtest.h>

#include "cli/entry.hpp"

namespace qm::support {
namespace {

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Support names only the reason; the program's reporter adds its name, and the process ends
// as each kind of failure asks.
TEST_F(FatalTest, ReasonGoesThroughTheProgramsReporter) {
  EXPECT_EXIT(
      {
        set_fatal_reporter(nullptr);
        fatal_exit("cannot load libx.so: gone", 127);
      },
      ::testing::ExitedWithCode(127), "^cannot load libx\\.so: gone\n$");
  EXPECT_EXIT(
      {
        set_fatal_reporter(&cli::report_fatal);
        fatal_exit("cannot load libicuuc.so.72: No such file", 127);
      },
      ::testing::ExitedWithCode(127), "^qm: cannot load libicuuc\\.so\\.72: No such file\n$");
  EXPECT_DEATH(
      {
        set_fatal_reporter(&cli::report_fatal);
        fatal_abort("message digest failed");
      },
      "^qm: message digest failed\n$");
}

}  // namespace
}  // namespace qm::support
