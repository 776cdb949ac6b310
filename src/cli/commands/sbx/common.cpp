/*
 * Trims white space one whole UTF-8 character at a time, first from the front and then from the
 * back. The result is a view into the caller's text, so that text must outlive it.
 */
#include "cli/commands/sbx/common.hpp"

#include <cstdint>

namespace qm::cli {

namespace {

bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_space_cp(b0) ? 1 : 0;
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || len > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte. For E3 80 80, len is 3, the mask is 0F and
  // cp grows from 3 to C0 to 3000, which is a space.
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return is_space_cp(cp) ? len : 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  std::size_t start = s.size();
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  const std::size_t len = space_at_front(s.substr(start));
  // The character must fill the tail exactly: a space followed by a stray 80 byte has length 1 in
  // a tail of 2, so nothing is trimmed.
  return len == s.size() - start ? len : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (const auto n = space_at_front(text)) text.remove_prefix(n);
  while (const auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qm::cli
