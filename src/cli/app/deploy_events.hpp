#pragma once

// The deploy program reports its progress as one JSON object per line on its standard
// output; each known event becomes a short readable text, anything else is echoed.

#include <string>
#include <string_view>

namespace qm::cli::app {

// The text to write to standard error for one line (its line break already removed).
std::string render_deploy_line(std::string_view line);

}  // namespace qm::cli::app
