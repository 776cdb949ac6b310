/*
 * Lowercases and compares text byte by byte through the header's constexpr lower, which leaves
 * other bytes and the length unchanged.
 */
#include "support/text/ascii.hpp"

#include <algorithm>

namespace qm::support::ascii {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace qm::support::ascii
