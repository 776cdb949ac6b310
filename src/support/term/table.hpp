#pragma once

// A text table drawn with box characters: an optional header row, body rows of one line each,
// and columns as wide as their widest cell in terminal columns. Cells hold text from
// elsewhere: each is escaped (`escape_cell`), so that no cell can break its line, forge a row
// or pass for another text, and measured as it is written.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::support {

// The characters of a table's frame, one per component; an absent component is not drawn.
struct BorderSet {
  enum Component : std::size_t {
    LeftBorder,
    RightBorder,
    TopBorder,
    BottomBorder,
    LeftHeaderIntersection,
    HeaderLines,
    MiddleHeaderIntersections,
    RightHeaderIntersection,
    VerticalLines,
    HorizontalLines,
    MiddleIntersections,
    LeftBorderIntersections,
    RightBorderIntersections,
    TopBorderIntersections,
    BottomBorderIntersections,
    TopLeftCorner,
    TopRightCorner,
    BottomLeftCorner,
    BottomRightCorner,
    kCount,
  };

  std::array<std::optional<std::string>, kCount> parts;

  // Reads a text of exactly 19 characters, one per component in the order above; a space
  // means the component is absent. Nothing when the text has another length.
  static std::optional<BorderSet> parse(std::string_view chars);

  const std::optional<std::string>& operator[](Component c) const { return parts[c]; }
};

class Table {
 public:
  Table() = default;

  Table& set_border(BorderSet border);
  Table& set_header(std::vector<std::string> titles);
  Table& add_row(const std::vector<std::string>& cells);

  std::size_t column_count() const;
  std::size_t row_count() const { return row_ends_.size(); }

  // The table's lines joined by "\n", without a final line break; empty for a table with
  // neither header nor rows.
  std::string render() const;
  // The same appended to `out`, which a caller may have sized for what follows.
  void render_to(std::string& out) const;

  // What a table built from a reply takes, for callers that bound it by the reply's size:
  // the bytes its rows hold, the size of `render()`, and the least a body row adds to each
  // (a row of empty cells: its offsets, and its line with the line break).
  std::size_t held_bytes() const;
  std::size_t rendered_size() const;
  std::size_t empty_row_held() const;
  std::size_t empty_row_size() const;

 private:
  // Bytes of a body line of empty cells, and of a ruled line, at the present widths.
  std::size_t row_line_size(const std::vector<std::size_t>& widths) const;
  std::size_t rule_line_size(const std::vector<std::size_t>& widths, BorderSet::Component fill,
                             BorderSet::Component start, BorderSet::Component cross,
                             BorderSet::Component end) const;
  // Each column's width: its widest cell, the header's included.
  std::vector<std::size_t> widths() const;

  BorderSet border_;
  std::optional<std::vector<std::string>> header_;  // escaped
  // The body: every cell's escaped text one after the other, where each cell ends, and where
  // each row's cells end (rows may have fewer cells than columns).
  std::string cells_;
  std::vector<std::size_t> cell_ends_;
  std::vector<std::size_t> row_ends_;
  std::vector<std::size_t> body_widths_;
  // The body cells' bytes beyond their width: what their lines take beyond empty ones.
  std::size_t body_extra_ = 0;
};

}  // namespace qm::support
