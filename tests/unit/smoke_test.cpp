/*
 * Checks that the version text the command line carries is not empty.
 */
#include <gtest/gtest.h>

#include "cli/defaults.hpp"

TEST(Defaults, VersionIsSet) { EXPECT_FALSE(qm::cli::kVersion.empty()); }
