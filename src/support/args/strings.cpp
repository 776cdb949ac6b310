// Small text helpers of the parser: widths, near-name suggestions.

#include <algorithm>

#include "support/args/internal.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::args::internal {

namespace {

// The characters of a typed word as a near name is looked for: a broken sequence counts as
// one character of the length its first byte announces (its bytes folded into one value),
// not one for each byte, so that a word mistyped around it still finds its option.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(s, pos);
    if (cp != 0xFFFD || pos != start + 1) {
      out.push_back(cp);
      continue;
    }
    const auto c = static_cast<unsigned char>(s[start]);
    // 0xF8..0xFF begin no sequence of UTF-8: alone, as a stray continuation byte is.
    const std::size_t len = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t folded = len == 1 ? c : (c & (0x7F >> len));
    for (pos = start + 1; pos < std::min(start + len, s.size()); ++pos)
      folded = (folded << 6) | (static_cast<unsigned char>(s[pos]) & 0x3F);
    out.push_back(folded);
  }
  return out;
}

// Jaro similarity, used to suggest a near name for a mistyped one.
double jaro(std::string_view a_text, std::string_view b_text) {
  auto a = code_points(a_text);
  auto b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_m(a.size()), b_m(b.size());
  double matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(i + range + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_m[j] && a[i] == b[j]) {
        a_m[i] = b_m[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  double transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_m[i]) continue;
    while (!b_m[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  transpositions /= 2;
  return (matches / a.size() + matches / b.size() + (matches - transpositions) / matches) / 3.0;
}

bool is_number(std::string_view s) {
  bool seen_dot = false;
  std::optional<std::size_t> e;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '.' && !seen_dot && !e && i > 0) {
      seen_dot = true;
    } else if (c == 'e' && !e && i > 0) {
      e = i;
    } else {
      return false;
    }
  }
  return !e || *e != s.size() - 1;
}

}  // namespace

std::size_t display_width(std::string_view s) {
  return code_points(s).size();
}

std::vector<std::string> did_you_mean(std::string_view v, const std::vector<std::string>& all) {
  std::vector<std::pair<double, std::string>> c;
  for (const auto& s : all) {
    double conf = jaro(v, s);
    if (conf > 0.7) c.emplace_back(conf, s);
  }
  std::stable_sort(c.begin(), c.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [_, s] : c) out.push_back(std::move(s));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

void push_unique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

bool is_negative_number(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && is_number(word.substr(1));
}

}  // namespace qm::support::args::internal
