#include "cli/table.hpp"

namespace qm::cli {

support::Table new_table(std::vector<std::string> titles) {
  support::Table table;
  // The border text is a fixed, valid set of 19 characters.
  table.set_border(*support::BorderSet::parse(kTableBorder));
  table.set_header(std::move(titles));
  return table;
}

}  // namespace qm::cli
