/*
 * Builds the tables that listings print and stops a listing whose rows would outgrow its byte
 * limit. A caller charges its records through expect, adds the rows, then asks for the text. Both
 * expect and add_row weigh the records, the cells held and the output to be rendered together
 * against that limit.
 */
#include "cli/table.hpp"

#include <fmt/format.h>

#include <limits>

#include "support/json/json.hpp"

namespace qm::cli {

support::Table new_table(std::vector<std::string> titles) {
  support::Table table;
  // The border text is a fixed, valid set of 19 characters.
  table.set_border(*support::BorderSet::parse(kTableBorder));
  table.set_header(std::move(titles));
  return table;
}

std::size_t reply_memory_limit(std::size_t size) {
  const support::JsonParseOptions options;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The bound is solved for size, so the test cannot wrap; a size past it saturates at kMax.
  if (size > (kMax - options.memory_base) / options.memory_factor) return kMax;
  return size * options.memory_factor + options.memory_base;
}

CliError rows_too_large(std::string_view failure, std::size_t limit) {
  return CliError::other(
      fmt::format("{}: the rows would take more than {} bytes of memory to show", failure, limit));
}

ReplyTable::ReplyTable(std::vector<std::string> titles, std::size_t limit, std::string failure)
    : table_(new_table(std::move(titles))), limit_(limit), failure_(std::move(failure)) {}

std::expected<void, CliError> ReplyTable::expect(std::size_t count, std::size_t record_bytes) {
  // Each record brings a row at least as large as a row of empty cells at today's widths.
  const std::size_t each = record_bytes + table_.empty_row_held() + table_.empty_row_size();
  const std::size_t used = records_ + table_.held_bytes() + table_.rendered_size();
  // Testing used first keeps the unsigned subtraction from wrapping, and dividing keeps a huge
  // count from overflowing a product. With limit_ 1000, used 400 and each 60, a count of 10 passes
  // and 11 is refused.
  if (used > limit_ || count > (limit_ - used) / each)
    return std::unexpected(rows_too_large(failure_, limit_));
  records_ += count * record_bytes;
  return {};
}

std::expected<void, CliError> ReplyTable::add_row(const std::vector<std::string>& cells) {
  table_.add_row(cells);
  const std::size_t held = records_ + table_.held_bytes();
  // Measured after the row is in, because a wide cell also enlarges the rows already there.
  if (held > limit_ || table_.rendered_size() > limit_ - held)
    return std::unexpected(rows_too_large(failure_, limit_));
  return {};
}

std::string ReplyTable::text(std::string_view head, std::string_view tail) const {
  std::string text;
  text.reserve(head.size() + table_.rendered_size() + 1 + tail.size());
  text += head;
  table_.render_to(text);
  text += '\n';
  text += tail;
  return text;
}

}  // namespace qm::cli
