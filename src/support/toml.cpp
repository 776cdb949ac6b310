// The one place toml++ is compiled (see toml.hpp).
#define TOML_IMPLEMENTATION
#include "support/toml.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace qm::support {

namespace {

// Code points that the whitespace table once left undefined (see toml.hpp) now have an answer:
// a constant expression that reached "unreachable" would not compile.
static_assert(!toml::impl::is_non_ascii_horizontal_whitespace(U'\u00FC'));
static_assert(!toml::impl::is_non_ascii_horizontal_whitespace(U'\u3001'));
static_assert(!toml::impl::is_non_ascii_horizontal_whitespace(U'\uFEFE'));

// ---- reading -------------------------------------------------------------------------------

// Where the code points of a text start, for turning toml++'s positions (line, and column in
// code points, both from 1) back into places in the text. Each lookup takes the same time
// however long its line: a walk along the line would make a file of one long line (a million
// bytes of floats or inline tables, whose every value or key is looked up) take minutes.
class SourceIndex {
 public:
  explicit SourceIndex(std::string_view text) : text_(text) {
    // toml++ counts its positions in 32 bits too.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return;
    starts_.reserve(text.size());
    line_first_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation
      starts_.push_back(static_cast<std::uint32_t>(i));
      if (text[i] == '\n') line_first_.push_back(starts_.size());
    }
  }

  // The text from a position on; empty when the position is unknown or out of range.
  std::string_view at(const toml::source_position& pos) const {
    if (pos.line == 0 || pos.line > line_first_.size() || pos.column == 0) return {};
    const std::size_t code_point = line_first_[pos.line - 1] + (pos.column - 1);
    if (code_point >= starts_.size()) return {};
    return text_.substr(starts_[code_point]);
  }

 private:
  std::string_view text_;
  std::vector<std::uint32_t> starts_;    // byte offset of each code point
  std::vector<std::size_t> line_first_;  // index in `starts_` of each line's first code point
};

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// How deep the tree of a document may grow: tables in tables through headers, dotted keys,
// inline tables and arrays all count. Settings files are two or three levels deep; the bound
// keeps every recursive walk of the tree, ours and toml++'s, far from the end of the stack.
constexpr std::size_t kMaxTomlDepth = 128;

// Refuses a document whose tree would be deeper than kMaxTomlDepth, before toml++ sees it. A
// single pass that knows only strings, comments, brackets, dots and separators: it counts an
// upper bound of the depth at every point (a dot in a float counts as a key's dot), so it may
// refuse a little early but never lets a deeper tree through.
std::optional<TomlError> too_deep(std::string_view text) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Tables opened by the last [header] or [[header]]: two per key part, since any part may
  // name an array of tables, whose last table the header continues.
  std::size_t header_depth = 0;
  std::size_t key_depth = 0;  // parts of the top-level key being read
  bool in_value = false;      // after the "=" of a top-level key, until the line ends
  bool in_header = false;
  // Per open bracket of a value: the dots since its last separator (the key parts of an
  // inline table's key, or a float's dot).
  std::vector<std::size_t> dots;
  std::size_t dots_total = 0;
  auto depth = [&] {
    return header_depth + (in_header ? 0 : key_depth) + dots.size() + dots_total;
  };
  auto refuse = [&](std::size_t at) {
    std::size_t column = 1;  // in code points, as toml++ counts
    for (std::size_t k = line_start; k < at; ++k) {
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
    }
    return TomlError{fmt::format("nesting deeper than {} levels", kMaxTomlDepth), line, column};
  };
  auto skip_string = [&](std::size_t i) {
    char quote = text[i];
    bool multi = text.substr(i, 3) == std::string(3, quote);
    std::size_t close_len = multi ? 3 : 1;
    std::string_view close = text.substr(i, close_len);
    for (i += close_len; i < text.size(); ++i) {
      if (text[i] == '\\' && quote == '"') {
        ++i;
        if (i < text.size() && text[i] == '\n') ++line, line_start = i + 1;
        continue;
      }
      if (text[i] == '\n') {
        if (!multi) return i - 1;  // unterminated: the newline is seen by the caller
        ++line, line_start = i + 1;
        continue;
      }
      if (text.substr(i, close_len) == close) {
        // A closing run may hold up to two more quotes that belong to the content.
        while (multi && i + close_len < text.size() && text[i + close_len] == quote) ++i;
        return i + close_len - 1;
      }
    }
    return text.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '"':
      case '\'':
        if (dots.empty() && !in_value && !in_header && key_depth == 0) key_depth = 1;
        i = skip_string(i);
        break;
      case '#':
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        break;
      case '\n':
        ++line, line_start = i + 1;
        if (dots.empty()) {
          key_depth = 0;
          in_value = false;
          in_header = false;
        }
        break;
      case '.':
        if (!dots.empty()) {
          ++dots.back(), ++dots_total;
        } else if (!in_value) {
          if (in_header) {
            header_depth += 2;
          } else {
            ++key_depth;
          }
        }
        break;
      case '=':
        if (dots.empty() && !in_header) in_value = true;
        break;
      case ',':
        if (!dots.empty()) dots_total -= std::exchange(dots.back(), 0);
        break;
      case '[':
      case '{':
        if (c == '[' && dots.empty() && !in_value && !in_header) {
          // A table header: its key parts replace the last header's.
          in_header = true;
          header_depth = 2;
          if (i + 1 < text.size() && text[i + 1] == '[') ++i;
        } else {
          dots.push_back(0);
        }
        break;
      case ']':
      case '}':
        if (!dots.empty()) {
          dots_total -= dots.back();
          dots.pop_back();
        }
        break;
      default:
        if (dots.empty() && !in_value && !in_header && key_depth == 0 && c != ' ' && c != '\t' &&
            c != '\r') {
          key_depth = 1;
        }
        break;
    }
    if (depth() > kMaxTomlDepth) return refuse(i);
  }
  return std::nullopt;
}

// What toml++'s switch accepts beyond TOML 1.1; nothing when the tree holds none of it.
std::optional<TomlError> beyond_toml_1_1(const toml::node& node, const SourceIndex& source) {
  auto refuse = [](const toml::source_region& where, std::string message) {
    return TomlError{std::move(message), static_cast<std::size_t>(where.begin.line),
                     static_cast<std::size_t>(where.begin.column)};
  };
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      std::string_view written = source.at(key.source().begin);
      bool quoted = !written.empty() && (written.front() == '"' || written.front() == '\'');
      if (!written.empty() && !quoted && !is_bare_key(key.str())) {
        return refuse(key.source(), fmt::format("invalid bare key '{}'", key.str()));
      }
      if (auto e = beyond_toml_1_1(value, source)) return e;
    }
  } else if (const auto* array = node.as_array()) {
    for (const auto& element : *array) {
      if (auto e = beyond_toml_1_1(element, source)) return e;
    }
  } else if (node.is_floating_point()) {
    std::string_view written = source.at(node.source().begin);
    if (!written.empty() && (written.front() == '+' || written.front() == '-')) {
      written.remove_prefix(1);
    }
    if (written.starts_with("0x") || written.starts_with("0X")) {
      return refuse(node.source(), "hexadecimal floating-point values are not TOML");
    }
  }
  return std::nullopt;
}

// ---- writing -------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    write_string(out, key);
  }
}

bool is_section(const toml::node& n) {
  const auto* t = n.as_table();
  return t && !t->is_inline();
}

// An array written as [[name]] sections: not empty, and every element a section table.
bool is_section_array(const toml::node& n) {
  const auto* a = n.as_array();
  if (!a || a->empty()) return false;
  for (const auto& e : *a) {
    if (!is_section(e)) return false;
  }
  return true;
}

void write_value(std::string& out, const toml::node& n);

void write_inline_table(std::string& out, const toml::table& t) {
  if (t.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ", ";
    first = false;
    write_key(out, k.str());
    out += " = ";
    write_value(out, v);
  }
  out += " }";
}

void write_value(std::string& out, const toml::node& n) {
  if (const auto* s = n.as_string()) {
    write_string(out, s->get());
  } else if (const auto* t = n.as_table()) {
    write_inline_table(out, *t);
  } else if (const auto* a = n.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ", ";
      write_value(out, (*a)[i]);
    }
    out += ']';
  } else {
    // Numbers, booleans, dates and times: toml++ writes them exactly (floats with all the
    // digits that tell them apart).
    std::ostringstream s;
    s << toml::toml_formatter(n, toml::toml_formatter::default_flags);
    out += s.str();
  }
}

void write_header(std::string& out, std::string_view open, std::string_view path,
                  std::string_view close) {
  if (!out.empty()) out += '\n';
  out += open;
  out += path;
  out += close;
  out += '\n';
}

void write_body(std::string& out, const toml::table& t, const std::string& path) {
  for (const auto& [k, v] : t) {
    if (is_section(v) || is_section_array(v)) continue;
    write_key(out, k.str());
    out += " = ";
    write_value(out, v);
    out += '\n';
  }
  auto child_path = [&](std::string_view key) {
    std::string p = path.empty() ? std::string() : path + ".";
    write_key(p, key);
    return p;
  };
  for (const auto& [k, v] : t) {
    if (!is_section(v)) continue;
    const auto& child = *v.as_table();
    std::string p = child_path(k.str());
    bool has_values = false;
    bool has_sections = false;
    for (const auto& [ck, cv] : child) {
      (is_section(cv) || is_section_array(cv) ? has_sections : has_values) = true;
    }
    // A table holding only tables needs no header of its own: theirs define it.
    if (has_values || !has_sections) write_header(out, "[", p, "]");
    write_body(out, child, p);
  }
  for (const auto& [k, v] : t) {
    if (!is_section_array(v)) continue;
    std::string p = child_path(k.str());
    for (const auto& e : *v.as_array()) {
      write_header(out, "[[", p, "]]");
      write_body(out, *e.as_table(), p);
    }
  }
}

// Equal trees; unlike toml++'s own comparison, a NaN equals a NaN, so that a file holding
// one still reads back the same.
bool same_node(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* ta = a.as_table()) {
    const auto& tb = *b.as_table();
    if (ta->size() != tb.size()) return false;
    for (const auto& [k, v] : *ta) {
      const toml::node* other = tb.get(k.str());
      if (!other || !same_node(v, *other)) return false;
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto& ab = *b.as_array();
    if (aa->size() != ab.size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!same_node((*aa)[i], ab[i])) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    double x = fa->get();
    double y = b.as_floating_point()->get();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (const auto* sa = a.as_string()) return sa->get() == b.as_string()->get();
  if (const auto* ia = a.as_integer()) return ia->get() == b.as_integer()->get();
  if (const auto* ba = a.as_boolean()) return ba->get() == b.as_boolean()->get();
  if (const auto* da = a.as_date()) return da->get() == b.as_date()->get();
  if (const auto* ma = a.as_time()) return ma->get() == b.as_time()->get();
  if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  return false;
}

}  // namespace

std::string TomlError::text() const {
  if (line == 0) return message;
  return fmt::format("TOML parse error at line {}, column {}: {}", line, column, message);
}

std::string TomlError::debug() const {
  return fmt::format("TomlError {{ message: {}, line: {}, column: {} }}", debug_quote(message),
                     line, column);
}

std::expected<TomlTable, TomlError> parse_toml(std::string_view text) {
  if (auto e = too_deep(text)) return std::unexpected(std::move(*e));
  try {
    TomlTable table = toml::parse(text);
    if (auto e = beyond_toml_1_1(table, SourceIndex(text))) return std::unexpected(std::move(*e));
    return table;
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(TomlError{std::string(e.description()),
                                     static_cast<std::size_t>(begin.line),
                                     static_cast<std::size_t>(begin.column)});
  } catch (const std::exception& e) {
    return std::unexpected(TomlError{e.what()});
  }
}

std::expected<std::string, TomlError> to_toml_string(const TomlTable& table) {
  std::string out;
  try {
    write_body(out, table, "");
  } catch (const std::exception& e) {
    return std::unexpected(TomlError{e.what()});
  }
  auto back = parse_toml(out);
  if (!back) {
    return std::unexpected(
        TomlError{fmt::format("the TOML written does not read back: {}", back.error().text())});
  }
  if (!same_node(*back, table)) {
    return std::unexpected(TomlError{"the TOML written does not read back the same"});
  }
  return out;
}

std::optional<std::string> toml_string_at(const TomlTable& table, std::string_view dotted_key) {
  const TomlTable* current = &table;
  std::string_view rest = dotted_key;
  while (true) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    const toml::node* node = current->get(piece);
    if (!node) return std::nullopt;
    if (dot == std::string_view::npos) {
      if (auto s = node->as_string()) return std::string(s->get());
      return std::nullopt;
    }
    current = node->as_table();
    if (!current) return std::nullopt;
    rest = rest.substr(dot + 1);
  }
}

}  // namespace qm::support
