/*
 * Decides from the environment and the stream whether to colour, and wraps text in SGR codes.
 */
#include "support/term/style.hpp"

#include <fmt/format.h>

namespace qm::support {

bool colors_enabled(bool is_terminal, const EnvLookup& env) {
  // A value of "0" does not turn colours off; the tests below then decide.
  if (auto force = env("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (!is_terminal || env("NO_COLOR")) return false;
  auto term = env("TERM");
  if (!term || *term == "dumb") return false;
  auto clicolor = env("CLICOLOR");
  return !clicolor || *clicolor != "0";
}

std::string paint(std::string_view text, std::string_view sgr, bool on) {
  if (!on) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
}

}  // namespace qm::support
