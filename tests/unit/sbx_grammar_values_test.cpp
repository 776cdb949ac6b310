/*
 * Pins how command-line texts become ports and enum values. The port parsers give a number or an
 * exact error text, and parse_exposed_port refuses one port more than parse_port does. match_value
 * finds an enum value by its spelling and gives nullopt for an unknown one.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/commands/sbx/enums.hpp"

namespace {

using qm::cli::sbx::parse_exposed_port;
using qm::cli::sbx::parse_port;

// 0 can stand for failure because it is not a valid port; message is compared only in that case.
struct PortCase {
  std::string input;
  int port;             // expected port, or 0 when the parse fails
  std::string message;  // failure text
};

TEST(SbxValueKinds, PortParsers) {
  // A leading '+' and leading zeros are accepted, but spaces are not. 0 is read as a number and
  // gets the range message, while 65536, one past the 16-bit maximum, gets the same message as
  // text that is no number.
  const PortCase cases[] = {
      {"1", 1, ""},
      {"65535", 65535, ""},
      {"+8080", 8080, ""},
      {"0008080", 8080, ""},
      {"9501", 9501, ""},
      {"0", 0, "port must be between 1 and 65535"},
      {"+0", 0, "port must be between 1 and 65535"},
      {"65536", 0, "invalid port '65536'"},
      {"99999999999999999999", 0, "invalid port '99999999999999999999'"},
      {"-1", 0, "invalid port '-1'"},
      {"", 0, "invalid port ''"},
      {"+", 0, "invalid port '+'"},
      {" 80", 0, "invalid port ' 80'"},
      {"80 ", 0, "invalid port '80 '"},
      {"8o", 0, "invalid port '8o'"},
      {"80,443", 0, "invalid port '80,443'"},
  };
  for (const auto& c : cases) {
    auto got = parse_port(c.input);
    if (c.port != 0) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.port) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error(), c.message) << c.input;
    }
  }
}

TEST(SbxValueKinds, ExposedPortRefusesManagementPortOnly) {
  EXPECT_EQ(parse_exposed_port("9501").error(), "port 9501 is reserved for sandbox management");
  // The reserved port is compared after parsing, so another spelling of the same number does not
  // get around it. Errors from ordinary port parsing keep their own text.
  EXPECT_EQ(parse_exposed_port("+09501").error(), "port 9501 is reserved for sandbox management");
  EXPECT_EQ(*parse_exposed_port("9500"), 9500);
  EXPECT_EQ(*parse_exposed_port("9502"), 9502);
  EXPECT_EQ(parse_exposed_port("0").error(), "port must be between 1 and 65535");
  EXPECT_EQ(parse_exposed_port("web").error(), "invalid port 'web'");
}

TEST(SbxValueKinds, EnumsMatchExactly) {
  using namespace qm::cli::sbx;
  // Case and the choice of '-' or '_' both count. The command line spells this policy with a
  // hyphen and the wire text with an underscore, so one cannot be used for the other.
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
