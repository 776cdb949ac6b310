/*
 * Checks the choice of coloured output against rows of a terminal flag and a small environment,
 * handed over through a lookup function so that the process's own variables stay untouched, and
 * then the bytes that painting adds.
 */
#include "support/term/style.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qm::support {
namespace {

TEST(Style, WhenColoursAreEnabled) {
  struct Case {
    bool terminal;
    std::map<std::string, std::string> env;
    bool on;
  };
  // CLICOLOR_FORCE=1 wins over both NO_COLOR and a missing terminal, while an empty NO_COLOR still
  // switches colours off: being set is enough.
  const Case cases[] = {
      {true, {{"TERM", "xterm"}}, true},
      {false, {{"TERM", "xterm"}}, false},
      {true, {}, false},
      {true, {{"TERM", "dumb"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
      {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
      {true, {{"TERM", "xterm"}, {"CLICOLOR", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}, {"TERM", "xterm"}}, false},
  };
  for (const auto& c : cases) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(colors_enabled(c.terminal, lookup), c.on);
  }
  EXPECT_EQ(paint("project:", kDim, true), "\x1b[2mproject:\x1b[0m");
  EXPECT_EQ(paint("project:", kDim, false), "project:");
}

}  // namespace
}  // namespace qm::support
