#pragma once

// A text table drawn with box characters: an optional header row, body rows, cells that
// may hold several lines, and columns as wide as their widest line in terminal columns.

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
  Table& add_row(std::vector<std::string> cells);

  std::size_t column_count() const;
  std::size_t row_count() const { return rows_.size(); }

  // The table's lines joined by "\n", without a final line break; empty for a table with
  // neither header nor rows.
  std::string render() const;

 private:
  BorderSet border_;
  std::optional<std::vector<std::string>> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace qm::support
