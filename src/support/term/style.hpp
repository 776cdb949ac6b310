#pragma once

// Terminal text styling (dim, bold, colours) and the rule for when a stream gets it.

#include <string>
#include <string_view>

#include "support/net/proxy.hpp"

namespace qm::support {

// Colours for a stream: CLICOLOR_FORCE set to anything but "0" enables them; otherwise the
// stream must be a terminal, NO_COLOR unset, TERM set and not "dumb", and CLICOLOR not "0".
bool colors_enabled(bool is_terminal, const EnvLookup& env);

// SGR codes of the styles in use.
inline constexpr std::string_view kDim = "2";
inline constexpr std::string_view kBold = "1";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kCyan = "36";
inline constexpr std::string_view kBoldGreen = "1;32";

// `text` between ESC[{sgr}m and ESC[0m when `on`, else unchanged.
std::string paint(std::string_view text, std::string_view sgr, bool on);

}  // namespace qm::support
