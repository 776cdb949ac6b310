#pragma once

// Case rules of ASCII letters, for protocol words, header names and keywords. Every other
// byte, those of UTF-8 sequences included, is left as it is; Unicode case is text/unicode's.

#include <string>
#include <string_view>

namespace qm::support::ascii {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text);

// Equal when the two differ at most in the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace qm::support::ascii
