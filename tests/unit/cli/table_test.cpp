#include "cli/table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/term/display_width.hpp"
#include "support/term/table.hpp"
#include "support/text/text.hpp"

namespace {

using qm::cli::new_table;
using qm::cli::reply_memory_limit;
using qm::cli::ReplyTable;
using qm::support::BorderSet;
using qm::support::display_width;
using qm::support::Table;

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

TEST(NewTable, DrawsHeaderSeparatorAndRowsWithoutRowLines) {
  auto table = new_table({"ID", "Name"});
  table.add_row({"1", "alpha"}).add_row({"22", "b"});
  EXPECT_EQ(table.render(), lines({
                                "┌────┬───────┐",
                                "│ ID ┆ Name  │",
                                "╞════╪═══════╡",
                                "│ 1  ┆ alpha │",
                                "│ 22 ┆ b     │",
                                "└────┴───────┘",
                            }));
}

TEST(NewTable, OneColumnHasNoColumnLines) {
  auto table = new_table({"NAME"});
  table.add_row({"x"});
  EXPECT_EQ(table.render(), lines({"┌──────┐", "│ NAME │", "╞══════╡", "│ x    │", "└──────┘"}));
}

TEST(NewTable, WideCellWidensTheWholeColumnAndNeverWraps) {
  const std::string long_text(300, 'x');
  auto table = new_table({"A", "B"});
  table.add_row({long_text, "y"});
  const std::string out = table.render();
  std::vector<std::string> got;
  std::size_t start = 0;
  while (start <= out.size()) {
    const auto nl = out.find('\n', start);
    got.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(got.size(), 5u);
  for (const auto& line : got) EXPECT_EQ(display_width(line), 1 + 302 + 1 + 3 + 1) << line;
  EXPECT_EQ(got[1], "│ A" + std::string(300, ' ') + "┆ B │");
  EXPECT_EQ(got[3], "│ " + long_text + " ┆ y │");
}

TEST(NewTable, WideAndCombiningCharactersAlignByDisplayWidth) {
  auto table = new_table({"Name", "Note"});
  table.add_row({"世界", "e\u0301t\u00e9"});  // 4 columns; 3 columns (combining accent)
  table.add_row({"ｱｲ", "ok\u0301"});          // halfwidth katakana: 2 columns; a combining mark
  table.add_row({"🚀", ""});
  EXPECT_EQ(table.render(), lines({
                                "┌──────┬──────┐",
                                "│ Name ┆ Note │",
                                "╞══════╪══════╡",
                                "│ 世界 ┆ e\u0301t\u00e9  │",
                                "│ ｱｲ   ┆ ok\u0301   │",
                                "│ 🚀   ┆      │",
                                "└──────┴──────┘",
                            }));
}

// A terminal shows text from elsewhere escaped ("\x1b", "\u202e", "\u200b"): the columns are
// as wide as what it shows, so every shown line has the same width.
TEST(NewTable, EscapedCellsAlignAsShown) {
  auto table = new_table({"Name", "Status"});
  table.add_row({"red\x1b[31m", "ok"});
  table.add_row({"a\u202etxt.exe", "we\u200bb"});
  table.add_row({"\U0001f469\u200d\U0001f4bb", "x\u2028y\U000e0041"});
  table.add_row({"plain", "\x7f\u0085"});
  const std::string shown = qm::support::escape_controls(table.render());
  std::vector<std::size_t> widths;
  std::size_t start = 0;
  while (start <= shown.size()) {
    const auto nl = shown.find('\n', start);
    const auto line = shown.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    widths.push_back(display_width(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(widths.size(), 8u) << shown;
  for (auto w : widths) EXPECT_EQ(w, widths.front()) << shown;
  EXPECT_NE(shown.find("│ red\\x1b[31m    ┆ ok"), std::string::npos) << shown;
}

// A cell is one line, whatever its text: a line break or a tab from a name cannot forge a row,
// and the escapes are what is written on a terminal and off it alike.
TEST(NewTable, LineBreaksAndTabsStayInTheirCell) {
  auto table = new_table({"Key", "Value"});
  table.add_row({"a", "first\nsecond line\r\nthird"});
  table.add_row({"evil\n│ forged ┆ row │", "x\ty\u2028z"});
  table.add_row({"only"});
  EXPECT_EQ(table.render(),
            lines({
                "┌──────────────────────────┬───────────────────────────────────┐",
                "│ Key                      ┆ Value                             │",
                "╞══════════════════════════╪═══════════════════════════════════╡",
                "│ a                        ┆ first\\x0asecond line\\x0d\\x0athird │",
                "│ evil\\x0a│ forged ┆ row │ ┆ x\\x09y\\u2028z                     │",
                "│ only                     ┆                                   │",
                "└──────────────────────────┴───────────────────────────────────┘",
            }));
}

// Every cell is written escaped, so that the columns line up in a file as on a terminal: each
// line is as wide as the others when shown, whether or not a terminal escapes it again.
TEST(NewTable, InvisibleCharactersAreEscapedWhereverTheTableGoes) {
  auto table = new_table({"Name"});
  table.add_row({"we\u200bb"});
  table.add_row({"we\u1160b"});
  table.add_row({"\U0001f469\u200d\U0001f4bb"});
  const std::string out = table.render();
  EXPECT_EQ(out, qm::support::escape_controls(out));
  EXPECT_NE(out.find("│ we\\u200bb │"), std::string::npos) << out;
  EXPECT_NE(out.find("│ we\\u1160b │"), std::string::npos) << out;
  EXPECT_NE(out.find("│ \U0001f469\u200d\U0001f4bb      │"), std::string::npos) << out;
}

// The sizes a caller charges against a reply's bound are the table's own.
TEST(Table, RenderedSizeIsTheSizeOfTheRendering) {
  auto bordered = [] { return new_table({"ID", "Név"}); };
  auto ascii = [] {
    Table t;
    t.set_border(*BorderSet::parse("| --+=++:-+++++++++")).set_header({"h1", "h2", "h3"});
    return t;
  };
  for (auto make : {+bordered, +ascii}) {
    Table table = make();
    EXPECT_EQ(table.rendered_size(), table.render().size());
    for (const auto& row : std::vector<std::vector<std::string>>{{"1", "alpha"},
                                                                 {"世界", "e\u0301"},
                                                                 {"\x1b[31m", ""},
                                                                 {"only"},
                                                                 {},
                                                                 {"\xff\xfe", "🚀"}}) {
      table.add_row(row);
      EXPECT_EQ(table.rendered_size(), table.render().size()) << table.render();
    }
  }
  // Without lines between rows, each row takes at least a row of empty cells.
  Table table = bordered();
  table.add_row({"a-long-id", "x"});
  const std::size_t one = table.rendered_size();
  table.add_row({}).add_row({"", ""});
  EXPECT_EQ(table.rendered_size(), one + 2 * table.empty_row_size());
  EXPECT_GE(table.held_bytes(), std::string_view("a-long-id").size());
  EXPECT_EQ(Table().rendered_size(), 0u);
}

TEST(NewTable, HeaderOnlyAndEmptyCells) {
  auto table = new_table({"A", ""});
  EXPECT_EQ(table.render(), lines({"┌───┬──┐", "│ A ┆  │", "╞═══╪══╡", "└───┴──┘"}));
}

TEST(BorderSet, ParsesNineteenCharactersWithSpacesAbsent) {
  auto set = BorderSet::parse(qm::cli::kTableBorder);
  ASSERT_TRUE(set);
  EXPECT_EQ(*(*set)[BorderSet::LeftBorder], "│");
  EXPECT_EQ(*(*set)[BorderSet::VerticalLines], "┆");
  EXPECT_FALSE((*set)[BorderSet::HorizontalLines]);
  EXPECT_FALSE((*set)[BorderSet::RightBorderIntersections]);
  EXPECT_EQ(*(*set)[BorderSet::BottomRightCorner], "┘");

  EXPECT_FALSE(BorderSet::parse("││──"));
  EXPECT_FALSE(BorderSet::parse(std::string(qm::cli::kTableBorder) + "x"));
}

TEST(Table, AsciiBordersWithRowLinesAndMissingPieces) {
  // Row lines on, no right border, no top border.
  auto set = BorderSet::parse("| --+=++:-+++++++++");
  ASSERT_TRUE(set);
  (*set).parts[BorderSet::TopBorder].reset();
  Table table;
  table.set_border(*set).set_header({"h1", "h2"});
  table.add_row({"a", "b"}).add_row({"c", "d"});
  EXPECT_EQ(table.render(), lines({
                                "| h1 : h2 ",
                                "+====+====",
                                "| a  : b  ",
                                "+----+----",
                                "| c  : d  ",
                                "+----+----",
                            }));
}

TEST(Table, EmptyTableRendersNothing) {
  EXPECT_EQ(Table().render(), "");
}

// Each body row of a cell per column adds at least a row of empty cells to what it holds.
TEST(Table, EachRowHoldsAtLeastAnEmptyRowsOffsets) {
  Table table = new_table({"A", "B", "C"});
  const std::size_t before = table.held_bytes();
  for (int i = 0; i < 1000; ++i) table.add_row({"", "", ""});
  EXPECT_GE(table.held_bytes(), before + 1000 * table.empty_row_held());
}

TEST(ReplyTable, RowsWithinTheBoundAreTheListTable) {
  ReplyTable rows({"ID", "Name"}, reply_memory_limit(0), "failed to list things");
  auto plain = new_table({"ID", "Name"});
  ASSERT_TRUE(rows.add_rows(std::vector<int>{1, 22}, [](int n) {
    return std::vector<std::string>{std::to_string(n), std::string(n, 'x')};
  }));
  plain.add_row({"1", "x"}).add_row({"22", std::string(22, 'x')});
  EXPECT_EQ(rows.row_count(), 2u);
  EXPECT_EQ(rows.text("2 things\n"), plain.render() + "\n2 things\n");
  EXPECT_EQ(rows.text("head\n", ""), "head\n" + plain.render() + "\n");
}

// What rows shown from a reply take, beside the records they come from, is bounded by what the
// reply may make qm hold: millions of tiny items are refused before a row is made, a wide cell
// that widens every row when it comes, and records far larger than their rows by their own
// size. Each is refused by the limit's name.
TEST(ReplyTable, RowsPastTheReplysBoundAreRefusedByName) {
  const std::size_t limit = reply_memory_limit(1000);
  constexpr std::size_t kNone = std::size_t(-1);
  struct Case {
    const char* what;
    std::size_t records;
    std::size_t wide_at;  // the record whose cell is 2000 wide
    std::size_t record_bytes;
    bool before_any_row;
  };
  const Case cases[] = {
      {"bare numbers", limit / 40, kNone, 16, true},
      {"a wide first cell", 20000, 0, 16, false},
      {"a wide cell after narrow ones", 20000, 10000, 16, false},
      {"records larger than their rows", limit / 1000, kNone, 2000, true},
  };
  const auto cells = [](std::size_t w) { return std::vector<std::string>{std::string(w, 'x')}; };
  for (const auto& c : cases) {
    ReplyTable rows({"ID"}, limit, "failed to list things");
    std::vector<std::size_t> widths(c.records, 1);
    if (c.wide_at != kNone) widths[c.wide_at] = 2000;
    auto made = rows.add_rows(widths, cells, c.record_bytes);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().text(), "failed to list things: the rows would take more than " +
                                       std::to_string(limit) + " bytes of memory to show")
        << c.what;
    EXPECT_EQ(rows.row_count() == 0, c.before_any_row) << c.what;
  }
  // The same rows fit where the records are few.
  ReplyTable few({"ID"}, limit, "failed to list things");
  std::vector<std::size_t> widths(1000, 1);
  widths.front() = 2000;
  EXPECT_TRUE(few.add_rows(widths, cells, 16));
}

// A listing of pages charges each page's records while its rows are made, gives them up when
// the next page comes, and is allowed more as more replies are read.
TEST(ReplyTable, PagesRaiseTheLimitAndGiveUpTheirRecords) {
  const std::size_t small = reply_memory_limit(0);
  ReplyTable rows({"ID"}, small, "failed to list things");
  const std::size_t page = small / 4;
  ASSERT_TRUE(rows.expect(1, page));
  ASSERT_TRUE(rows.expect(1, page));
  ASSERT_TRUE(rows.expect(1, page));
  EXPECT_FALSE(rows.expect(1, page));
  rows.release_records();
  EXPECT_TRUE(rows.expect(1, page));
  rows.set_limit(reply_memory_limit(std::size_t{1} << 20));
  EXPECT_TRUE(rows.expect(1, 2 * page));
}

}  // namespace
