#pragma once

// The look shared by every table that a list command prints.

#include <string>
#include <string_view>
#include <vector>

#include "support/term/table.hpp"

namespace qm::cli {

// Light box border, a double line under the header, dotted lines between columns and no
// lines between body rows.
inline constexpr std::string_view kTableBorder =
    "\u2502\u2502\u2500\u2500\u255E\u2550\u256A\u2561\u2506    "
    "\u252C\u2534\u250C\u2510\u2514\u2518";

// A table with one column per title and the titles as its header row. Cells are never
// wrapped or shortened, whatever the terminal's width.
support::Table new_table(std::vector<std::string> titles);

}  // namespace qm::cli
