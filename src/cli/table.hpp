#pragma once

// The look shared by every table that a list command prints, and the bound on what the rows
// of a listing may take: what its replies may make qm hold.

#include <cstddef>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/error.hpp"
#include "support/net/http.hpp"
#include "support/term/table.hpp"

namespace qm::cli {

// Light box border, a double line under the header, dotted lines between columns and no
// lines between body rows.
inline constexpr std::string_view kTableBorder =
    "\u2502\u2502\u2500\u2500\u255E\u2550\u256A\u2561\u2506    "
    "\u252C\u2534\u250C\u2510\u2514\u2518";

// A table with one column per title and the titles as its header row. Cells are never
// wrapped or shortened, whatever the terminal's width.
support::Table new_table(std::vector<std::string> titles);

// What the values read from replies of `size` bytes in all, and the rows shown from them, may
// take in memory: the strict JSON reader's bound, 16 times the size plus 16 MiB.
std::size_t reply_memory_limit(std::size_t size);

// The replies read whole through a client (and its copies) from the moment the meter is made,
// for a listing whose replies the client library reads.
class ReplyMeter {
 public:
  explicit ReplyMeter(support::HttpClient client)
      : client_(std::move(client)), start_(client_.whole_body_bytes()) {}
  // `reply_memory_limit` of what was read since.
  std::size_t limit() const { return reply_memory_limit(client_.whole_body_bytes() - start_); }

 private:
  support::HttpClient client_;
  std::size_t start_;
};

// The `Other` error of a listing whose rows do not fit: "{failure}: the rows would take more
// than {limit} bytes of memory to show".
CliError rows_too_large(std::string_view failure, std::size_t limit);

// A list table (`new_table`) of rows shown from replies. What the rows take to hold and then
// to show, beside the records they are made from, is charged against `limit`,
// `reply_memory_limit` of the replies' size: past it `expect` and `add_row` fail with
// `rows_too_large`. A wide cell widens every row of its column, so a reply within its own
// bound can still ask for rows far past it.
class ReplyTable {
 public:
  ReplyTable(std::vector<std::string> titles, std::size_t limit, std::string failure);

  // Charges `count` records of at least `record_bytes` each, held while their rows are made,
  // and refuses them before any row is made when rows of empty cells would not fit beside
  // them: a list of millions of tiny items is refused before it is sorted or read.
  [[nodiscard]] std::expected<void, CliError> expect(std::size_t count, std::size_t record_bytes);
  // The records charged so far are given up.
  void release_records() { records_ = 0; }
  [[nodiscard]] std::expected<void, CliError> add_row(const std::vector<std::string>& cells);
  // `expect` for the records, then the row `cells(record)` of each.
  template <typename Records, typename Cells>
  [[nodiscard]] std::expected<void, CliError> add_rows(
      const Records& records, Cells&& cells,
      std::size_t record_bytes = sizeof(*std::begin(std::declval<const Records&>()))) {
    if (auto room = expect(std::size(records), record_bytes); !room) return room;
    for (const auto& record : records) {
      if (auto added = add_row(cells(record)); !added) return added;
    }
    return {};
  }
  std::size_t row_count() const { return table_.row_count(); }
  // A listing of several replies raises the limit as each is read.
  void set_limit(std::size_t limit) { limit_ = limit; }
  // `head`, the table, its line break and `tail`, made in one piece.
  std::string text(std::string_view tail) const { return text({}, tail); }
  std::string text(std::string_view head, std::string_view tail) const;

 private:
  support::Table table_;
  std::size_t limit_;
  std::string failure_;
  std::size_t records_ = 0;
};

}  // namespace qm::cli
