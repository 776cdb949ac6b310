/*
 * Checks that the notice shows a sandbox id unchanged in its sentence but quotes it in the
 * suggested command when the shell would split it.
 */
#include "cli/sandbox_left_running.hpp"

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

TEST(SandboxLeftRunning, TheCommandHoldsTheIdAsOneShellWord) {
  EXPECT_EQ(sandbox_left_running_line("sbx9"),
            "Sandbox sbx9 may still be running; remove it with: qm sbx terminate sbx9");
  EXPECT_EQ(sandbox_left_running_line("sbx9;rm -rf ~"),
            "Sandbox sbx9;rm -rf ~ may still be running; remove it with: qm sbx terminate "
            "'sbx9;rm -rf ~'");
}

}  // namespace
}  // namespace qm::cli
