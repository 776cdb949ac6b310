/*
 * Stores table text compactly and draws it as lines with an optional frame. `add_row` escapes each
 * cell into one shared string and records where cells and rows end, keeping column widths and
 * surplus bytes up to date; `render_to` finds the cells again through those offsets. The size
 * methods work out byte counts without drawing, so they must make the same choices of lines,
 * corners and spaces as `render_to`. Widths are in terminal columns and sizes in bytes, which
 * differ for text beyond ASCII.
 */
#include "support/term/table.hpp"

#include <algorithm>

#include "support/term/display_width.hpp"
#include "support/text/text.hpp"

namespace qm::support {
namespace {

// Cell text is padded with one space on each side.
constexpr std::size_t kPadding = 1;

// Counts what `put` in `render_to` writes: a missing corner or crossing still takes one space.
std::size_t length_or_space(const std::optional<std::string>& part) {
  return part ? part->size() : 1;
}

}  // namespace

std::optional<BorderSet> BorderSet::parse(std::string_view chars) {
  BorderSet set;
  std::size_t pos = 0;
  std::size_t index = 0;
  while (pos < chars.size()) {
    // One character too many; the test after the loop catches too few.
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
  // Escaped before it is stored, so the width measured later is that of the text as drawn.
  for (auto& title : titles) title = escape_cell(title);
  header_ = std::move(titles);
  return *this;
}

// Rows {"ab", "c"} and {"d"} leave `cells_` as "abcd", `cell_ends_` as 2, 3, 4 and `row_ends_` as
// 2, 3: cell ends are byte offsets, row ends count cells.
Table& Table::add_row(const std::vector<std::string>& cells) {
  if (body_widths_.size() < cells.size()) body_widths_.resize(cells.size(), 0);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const std::size_t start = cells_.size();
    append_escaped(cells_, cells[c], {.line_breaks = true, .invisible = true});
    // Taken after the append, which may move the string's buffer.
    const std::string_view cell = std::string_view(cells_).substr(start);
    const std::size_t width = display_width(cell);
    body_widths_[c] = std::max(body_widths_[c], width);
    // A cell's bytes are at least its width: every column a character takes is a byte or more.
    body_extra_ += cell.size() - std::min(cell.size(), width);
    cell_ends_.push_back(cells_.size());
  }
  row_ends_.push_back(cell_ends_.size());
  return *this;
}

std::size_t Table::column_count() const {
  return std::max(header_ ? header_->size() : 0, body_widths_.size());
}

std::vector<std::size_t> Table::widths() const {
  std::vector<std::size_t> widths = body_widths_;
  widths.resize(column_count(), 0);
  if (header_) {
    for (std::size_t c = 0; c < header_->size(); ++c) {
      // Measured at each call, so the header may be set or replaced after rows are in.
      widths[c] = std::max(widths[c], display_width((*header_)[c]));
    }
  }
  return widths;
}

std::size_t Table::row_line_size(const std::vector<std::size_t>& widths) const {
  using C = BorderSet::Component;
  std::size_t size = 0;
  if (border_[C::LeftBorder]) size += border_[C::LeftBorder]->size();
  if (border_[C::RightBorder]) size += border_[C::RightBorder]->size();
  // There is one column line fewer than columns; without the size test, a table of no columns
  // would wrap round.
  if (border_[C::VerticalLines] && widths.size() > 1)
    size += (widths.size() - 1) * border_[C::VerticalLines]->size();
  // Counts one byte per column of width; `rendered_size` adds the surplus of longer text. Widths 3
  // and 5, with three-byte characters for both sides and the column line, give 9 + 5 + 7 = 21.
  for (const std::size_t w : widths) size += w + 2 * kPadding;
  return size;
}

std::size_t Table::rule_line_size(const std::vector<std::size_t>& widths, BorderSet::Component fill,
                                  BorderSet::Component start, BorderSet::Component cross,
                                  BorderSet::Component end) const {
  using C = BorderSet::Component;
  std::size_t size = 0;
  if (border_[C::LeftBorder]) size += length_or_space(border_[start]);
  if (border_[C::RightBorder]) size += length_or_space(border_[end]);
  if (border_[C::VerticalLines] && widths.size() > 1)
    size += (widths.size() - 1) * length_or_space(border_[cross]);
  const std::size_t fill_size = border_[fill] ? border_[fill]->size() : 0;
  // The fill is repeated once per column, in its own bytes: the same widths with three-byte
  // characters throughout give 9 + (5 + 7) * 3 = 45.
  for (const std::size_t w : widths) size += (w + 2 * kPadding) * fill_size;
  return size;
}

std::size_t Table::held_bytes() const {
  // Capacity rather than size, so that spare room already allocated counts too.
  return cells_.capacity() +
         (cell_ends_.capacity() + row_ends_.capacity() + body_widths_.capacity()) *
             sizeof(std::size_t);
}

std::size_t Table::empty_row_held() const {
  // One offset for each cell and one for the row: three columns take four offsets.
  return (column_count() + 1) * sizeof(std::size_t);
}

std::size_t Table::empty_row_size() const {
  return row_line_size(widths()) + 1;
}

std::size_t Table::rendered_size() const {
  using C = BorderSet::Component;
  // With no lines at all, the `lines - 1` at the end would wrap round.
  if (!header_ && row_ends_.empty()) return 0;
  const auto w = widths();
  const std::size_t row_line = row_line_size(w);
  std::size_t lines = 0;
  std::size_t size = 0;
  const auto add = [&](std::size_t count, std::size_t each) {
    lines += count;
    size += count * each;
  };
  if (border_[C::TopBorder]) {
    add(1, rule_line_size(w, C::TopBorder, C::TopLeftCorner, C::TopBorderIntersections,
                          C::TopRightCorner));
  }
  if (header_) {
    add(1, row_line);
    // The bytes `row_line` misses by counting a title by its width: "é" in UTF-8 has two bytes in
    // one column, so one more.
    for (const auto& title : *header_) size += title.size() - display_width(title);
    if (border_[C::HeaderLines]) {
      add(1, rule_line_size(w, C::HeaderLines, C::LeftHeaderIntersection,
                            C::MiddleHeaderIntersections, C::RightHeaderIntersection));
    }
  }
  add(row_ends_.size(), row_line);
  size += body_extra_;
  if (border_[C::HorizontalLines] && row_ends_.size() > 1) {
    add(row_ends_.size() - 1, rule_line_size(w, C::HorizontalLines, C::LeftBorderIntersections,
                                             C::MiddleIntersections, C::RightBorderIntersections));
  }
  if (border_[C::BottomBorder]) {
    add(1, rule_line_size(w, C::BottomBorder, C::BottomLeftCorner, C::BottomBorderIntersections,
                          C::BottomRightCorner));
  }
  // Line breaks go between lines, with none after the last: header "ab" over a row "c", without a
  // frame, gives 4 + 4 + 1 = 9 bytes.
  return size + lines - 1;
}

std::string Table::render() const {
  std::string text;
  // Makes room for the whole text at once, so that drawing need not grow the string.
  text.reserve(rendered_size());
  render_to(text);
  return text;
}

void Table::render_to(std::string& text) const {
  if (!header_ && row_ends_.empty()) return;
  const auto widths = this->widths();
  const std::size_t columns = widths.size();

  using C = BorderSet::Component;
  const auto part = [&](C c) -> std::string_view {
    const auto& p = border_[c];
    return p ? std::string_view(*p) : std::string_view();
  };
  const bool left = border_[C::LeftBorder].has_value();
  const bool right = border_[C::RightBorder].has_value();
  const bool inner = border_[C::VerticalLines].has_value();

  bool first_line = true;
  const auto new_line = [&] {
    // No break before the table's first line, whatever the caller already has in `text`.
    if (!first_line) text += '\n';
    first_line = false;
  };

  // A ruled line: its ends are drawn only where the matching side border is, its crossings
  // only where column lines are; a missing character in a drawn place is a space.
  const auto rule = [&](C fill, C start, C cross, C end) {
    new_line();
    const auto put = [&](C c) {
      const auto p = part(c);
      text += p.empty() ? std::string_view(" ") : p;
    };
    if (left) put(start);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0 && inner) put(cross);
      for (std::size_t i = 0; i < widths[c] + 2 * kPadding; ++i) text += part(fill);
    }
    if (right) put(end);
  };

  // A row of `count` cells, the text of cell c given by `cell(c)`; missing cells are empty.
  const auto row = [&](std::size_t count, const auto& cell) {
    new_line();
    if (left) text += part(C::LeftBorder);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0 && inner) text += part(C::VerticalLines);
      const std::string_view t = c < count ? cell(c) : std::string_view();
      text.append(kPadding, ' ');
      text += t;
      // Padded by display width, not bytes. `widths[c]` covers the widest cell of the column, so
      // the subtraction cannot wrap.
      text.append(widths[c] - display_width(t) + kPadding, ' ');
    }
    if (right) text += part(C::RightBorder);
  };

  if (border_[C::TopBorder]) {
    rule(C::TopBorder, C::TopLeftCorner, C::TopBorderIntersections, C::TopRightCorner);
  }
  if (header_) {
    row(header_->size(), [&](std::size_t c) { return std::string_view((*header_)[c]); });
    if (border_[C::HeaderLines]) {
      rule(C::HeaderLines, C::LeftHeaderIntersection, C::MiddleHeaderIntersections,
           C::RightHeaderIntersection);
    }
  }
  std::size_t first_cell = 0;
  for (std::size_t r = 0; r < row_ends_.size(); ++r) {
    if (r > 0 && border_[C::HorizontalLines]) {
      rule(C::HorizontalLines, C::LeftBorderIntersections, C::MiddleIntersections,
           C::RightBorderIntersections);
    }
    const std::size_t end_cell = row_ends_[r];
    row(end_cell - first_cell, [&](std::size_t c) {
      const std::size_t i = first_cell + c;
      // A cell starts where the one before it ends, across rows as well, so `i` counts over the
      // whole body.
      const std::size_t start = i == 0 ? 0 : cell_ends_[i - 1];
      return std::string_view(cells_).substr(start, cell_ends_[i] - start);
    });
    first_cell = end_cell;
  }
  if (border_[C::BottomBorder]) {
    rule(C::BottomBorder, C::BottomLeftCorner, C::BottomBorderIntersections, C::BottomRightCorner);
  }
}

}  // namespace qm::support
