#include "support/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qm::support {
namespace {

// Set and empty are different answers: an empty value is a value.
TEST(ProcessEnv, SetEmptyAndUnset) {
  ::setenv("QM_ENV_TEST_VALUE", "a=b c", 1);
  ::setenv("QM_ENV_TEST_EMPTY", "", 1);
  ::unsetenv("QM_ENV_TEST_UNSET");
  EXPECT_EQ(process_env("QM_ENV_TEST_VALUE"), "a=b c");
  EXPECT_EQ(process_env("QM_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(process_env("QM_ENV_TEST_UNSET"), std::nullopt);
  ::unsetenv("QM_ENV_TEST_VALUE");
  ::unsetenv("QM_ENV_TEST_EMPTY");
}

}  // namespace
}  // namespace qm::support
