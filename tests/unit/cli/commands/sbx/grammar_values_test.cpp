/*
 * Checks that words typed on the command line map to enum values only on an exact, case-sensitive
 * match, and that a restart policy has two spellings: on-failure is the one accepted, on_failure
 * the one put on the wire.
 */
#include <gtest/gtest.h>

#include "cli/commands/sbx/shared/enums.hpp"

namespace {

TEST(SbxValueEnums, MatchExactly) {
  using namespace qm::cli::sbx;
  EXPECT_EQ(match_value<RestartPolicyArg>("on-failure"), RestartPolicyArg::OnFailure);
  EXPECT_EQ(match_value<RestartPolicyArg>("on_failure"), std::nullopt);
  EXPECT_EQ(match_value<RestartPolicyArg>("Always"), std::nullopt);
  EXPECT_EQ(restart_policy_wire_text(RestartPolicyArg::OnFailure), "on_failure");
  EXPECT_EQ(match_value<LogLevel>("fatal"), LogLevel::Fatal);
  EXPECT_EQ(match_value<LogLevel>("ERROR"), std::nullopt);
  EXPECT_EQ(match_value<GpuModel>("a10"), std::nullopt);
  EXPECT_EQ(match_value<CheckpointType>("filesystem"), CheckpointType::Filesystem);
  EXPECT_EQ(value_text(LogLevel::Warn), "warn");
}

}  // namespace
