/*
 * Turns the decoded reply into the text to print, tolerating odd shapes instead of failing on
 * them. `render_applications` finds the array, drops tombstoned entries and adds a row for each of
 * the others, with `deployed_at` supplying the last column. Errors come only from the table, which
 * may refuse the announced size or a row. The closing count is taken from the table after the rows
 * are in.
 */
#include "cli/app/applications.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "cli/table.hpp"

namespace qm::cli::app {

using nlohmann::json;

std::string deployed_at(const json& item) {
  if (!item.is_object()) return "-";
  const auto it = item.find("created_at");
  if (it == item.end()) return "-";
  std::int64_t ms = 0;
  // In nlohmann::json `is_number_integer` is true for unsigned values too, so they are excluded
  // here and checked against INT64_MAX below before the cast.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    ms = it->get<std::int64_t>();
  } else if (it->is_number_unsigned() &&
             it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    ms = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else {
    return "-";
  }
  // Whole seconds, rounded towards the past, so -1 ms is 23:59:59 of the day before.
  const std::int64_t seconds = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
  // Years -9999 to 9999 only: the calendar arithmetic below stays far from overflow.
  if (seconds < -377705116800 || seconds > 253402300799) return "-";
  using namespace std::chrono;
  // Flooring keeps the time of day non-negative before 1970: -1 s falls on day -1 with 86399 s
  // left, shown as 23:59:59.
  const auto days = floor<std::chrono::days>(sys_seconds{std::chrono::seconds{seconds}});
  const year_month_day ymd{days};
  if (!ymd.ok()) return "-";
  const auto tod =
      hh_mm_ss<std::chrono::seconds>(std::chrono::seconds{seconds} - days.time_since_epoch());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

std::expected<std::string, CliError> render_applications(
    const json& body, std::string_view cloud_url, const std::optional<std::string>& organization,
    const std::optional<std::string>& project, std::size_t limit) {
  // Stays null when the body is not an object or holds no such array; the result is then "No
  // applications found", not an error.
  const json* apps = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("applications"); it != body.end() && it->is_array()) apps = &*it;
  }
  // Only a boolean true hides an entry. An item that is not an object counts as live and becomes a
  // row with "-" for name and time.
  const auto live = [](const json& item) {
    if (!item.is_object()) return true;
    auto t = item.find("tombstoned");
    return t == item.end() || !t->is_boolean() || !t->get<bool>();
  };
  ReplyTable table({"Name", "Description", "Deployed At"}, limit, "failed to list applications");
  if (apps != nullptr) {
    // The announced size is that of the whole array, tombstoned entries included, so it can exceed
    // the rows added.
    if (auto room = table.expect(apps->size(), sizeof(json)); !room)
      return std::unexpected(room.error());
    for (const json& item : *apps) {
      if (!live(item)) continue;
      std::string name = "-", description;
      if (item.is_object()) {
        if (auto n = item.find("name"); n != item.end() && n->is_string())
          name = n->get<std::string>();
        if (auto d = item.find("description"); d != item.end() && d->is_string())
          description = d->get<std::string>();
      }
      auto added = table.add_row({name, description, deployed_at(item)});
      if (!added) return std::unexpected(added.error());
    }
  }
  const std::size_t count = table.row_count();
  if (count == 0) return "No applications found\n";
  std::string tail =
      count == 1 ? std::string("1 application\n") : fmt::format("{} applications\n", count);
  // The link needs both names; the leading newline sets it off from the count with a blank line.
  if (organization && project) {
    tail += fmt::format("\nView all applications: {}/organizations/{}/projects/{}/applications\n",
                        cloud_url, *organization, *project);
  }
  return table.text(tail);
}

}  // namespace qm::cli::app
