#include "support/term/table.hpp"

#include <algorithm>

#include "support/term/display_width.hpp"
#include "support/text/text.hpp"

namespace qm::support {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Cell text is padded with one space on each side.
constexpr std::size_t kPadding = 1;

// Columns a cell line takes where it is shown: a terminal gets text from elsewhere with its
// controls and invisible characters escaped ("\x1b", "\u202e"), so that is what is measured.
// Off a terminal the text is written as it came, with the same padding.
std::size_t shown_width(std::string_view line) {
  return display_width(escape_controls(line));
}

}  // namespace

std::optional<BorderSet> BorderSet::parse(std::string_view chars) {
  BorderSet set;
  std::size_t pos = 0;
  std::size_t index = 0;
  while (pos < chars.size()) {
    if (index == kCount) return std::nullopt;
    const std::size_t start = pos;
    decode_utf8(chars, pos);
    std::string part(chars.substr(start, pos - start));
    if (part != " ") set.parts[index] = std::move(part);
    ++index;
  }
  if (index != kCount) return std::nullopt;
  return set;
}

Table& Table::set_border(BorderSet border) {
  border_ = std::move(border);
  return *this;
}

Table& Table::set_header(std::vector<std::string> titles) {
  header_ = std::move(titles);
  return *this;
}

Table& Table::add_row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

std::size_t Table::column_count() const {
  std::size_t n = header_ ? header_->size() : 0;
  for (const auto& row : rows_) n = std::max(n, row.size());
  return n;
}

std::string Table::render() const {
  const std::size_t columns = column_count();
  if (!header_ && rows_.empty()) return {};

  std::vector<std::size_t> widths(columns, 0);
  const auto measure = [&](const std::vector<std::string>& cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      for (auto line : split_lines(cells[c])) widths[c] = std::max(widths[c], shown_width(line));
    }
  };
  if (header_) measure(*header_);
  for (const auto& row : rows_) measure(row);

  using C = BorderSet::Component;
  const auto part = [&](C c) -> std::string_view {
    const auto& p = border_[c];
    return p ? std::string_view(*p) : std::string_view();
  };
  const bool left = border_[C::LeftBorder].has_value();
  const bool right = border_[C::RightBorder].has_value();
  const bool inner = border_[C::VerticalLines].has_value();

  std::vector<std::string> out;

  // A ruled line: its ends are drawn only where the matching side border is, its crossings
  // only where column lines are; a missing character in a drawn place is a space.
  const auto rule = [&](C fill, C start, C cross, C end) {
    std::string line;
    const auto put = [&](C c) {
      const auto p = part(c);
      line += p.empty() ? std::string_view(" ") : p;
    };
    if (left) put(start);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0 && inner) put(cross);
      for (std::size_t i = 0; i < widths[c] + 2 * kPadding; ++i) line += part(fill);
    }
    if (right) put(end);
    out.push_back(std::move(line));
  };

  const auto row_lines = [&](const std::vector<std::string>& cells) {
    std::vector<std::vector<std::string_view>> split(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      split[c] = c < cells.size() ? split_lines(cells[c]) : std::vector<std::string_view>{""};
      height = std::max(height, split[c].size());
    }
    for (std::size_t l = 0; l < height; ++l) {
      std::string line;
      if (left) line += part(C::LeftBorder);
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0 && inner) line += part(C::VerticalLines);
        const std::string_view text = l < split[c].size() ? split[c][l] : std::string_view();
        line.append(kPadding, ' ');
        line += text;
        line.append(widths[c] - shown_width(text) + kPadding, ' ');
      }
      if (right) line += part(C::RightBorder);
      out.push_back(std::move(line));
    }
  };

  if (border_[C::TopBorder]) {
    rule(C::TopBorder, C::TopLeftCorner, C::TopBorderIntersections, C::TopRightCorner);
  }
  if (header_) {
    row_lines(*header_);
    if (border_[C::HeaderLines]) {
      rule(C::HeaderLines, C::LeftHeaderIntersection, C::MiddleHeaderIntersections,
           C::RightHeaderIntersection);
    }
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0 && border_[C::HorizontalLines]) {
      rule(C::HorizontalLines, C::LeftBorderIntersections, C::MiddleIntersections,
           C::RightBorderIntersections);
    }
    row_lines(rows_[r]);
  }
  if (border_[C::BottomBorder]) {
    rule(C::BottomBorder, C::BottomLeftCorner, C::BottomBorderIntersections, C::BottomRightCorner);
  }

  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += '\n';
    text += out[i];
  }
  return text;
}

}  // namespace qm::support
