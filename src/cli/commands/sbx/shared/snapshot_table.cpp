/*
 * Builds the snapshot listing from an untyped reply. snapshot_items takes the array out of the
 * reply, and snapshot_list_text sorts it, makes one table row per item and adds a count line.
 * Values that can't be read show as "-" instead of failing the listing; only the table itself,
 * which is held to a limit, can turn the result into an error.
 */
#include "cli/commands/sbx/shared/snapshot_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "cli/table.hpp"
#include "support/json/json_reply.hpp"

namespace qm::cli::sbx {

namespace {

using support::json_member;
using support::string_or;

std::optional<Timestamp> created_key(const nlohmann::json& item) {
  const auto* created = json_member(&item, "created_at");
  if (created == nullptr) return std::nullopt;
  return parse_timestamp(created);
}

}  // namespace

std::string one_decimal(double value) {
  // printf rounds the exact binary value to nearest, ties to even, as the text asks.
  return fmt::format("{:.1f}", value);
}

// A reply that isn't an object, or whose list isn't an array, gives no items. "items" is not tried
// when "snapshots" is present with the wrong type.
std::vector<nlohmann::json> snapshot_items(nlohmann::json reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("snapshots");
  if (it == reply.end()) it = reply.find("items");
  if (it == reply.end() || !it->is_array()) return {};
  // Taken whole: a copy would hold the list twice.
  return std::move(it->get_ref<nlohmann::json::array_t&>());
}

// Each timestamp is parsed once into a key, so the comparisons don't parse it again.
void sort_by_created_at_desc(std::vector<nlohmann::json>& items) {
  std::vector<std::pair<std::optional<Timestamp>, nlohmann::json>> keyed;
  keyed.reserve(items.size());
  // The key is read before the item is emptied: std::move is only a cast, and the pair is built
  // inside emplace_back after both arguments are evaluated.
  for (auto& item : items) keyed.emplace_back(created_key(item), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first > *b.first;
    // Two items without a key compare as equal, so the stable sort leaves them in their order,
    // behind those that have one.
    return a.first.has_value() && !b.first.has_value();
  });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

std::string snapshot_size_text(const nlohmann::json* value) {
  if (value == nullptr) return "-";
  std::int64_t n = 0;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return "-";
    n = std::int64_t(u);
  } else if (value->is_number_integer()) {
    n = value->get<std::int64_t>();
  } else {
    return "-";
  }
  // MB is the largest unit, so 5368709120 reads "5120.0 MB". 1048575 is still under the step and
  // rounds to "1024.0 KB", and a negative size falls through to plain bytes.
  if (n >= 1048576) return one_decimal(double(n) / 1048576.0) + " MB";
  if (n >= 1024) return one_decimal(double(n) / 1024.0) + " KB";
  return fmt::format("{} B", n);
}

std::expected<std::string, CliError> snapshot_list_text(std::vector<nlohmann::json> items,
                                                        Timestamp now, std::size_t limit) {
  if (items.empty()) return "No snapshots found.\n";
  ReplyTable table({"ID", "Status", "Type", "Sandbox ID", "Base Image", "Size", "Created At"},
                   limit, "failed to list snapshots");
  // The table can refuse the item count here, before the sort builds its second array.
  if (auto room = table.expect(items.size(), sizeof(nlohmann::json)); !room)
    return std::unexpected(room.error());
  sort_by_created_at_desc(items);
  for (const auto& item : items) {
    std::expected<void, CliError> added;
    // An item that isn't an object still gets a row, so the rows agree with the count line.
    if (!item.is_object()) {
      added = table.add_row({"-", "-", "-", "-", "-", "-", "-"});
    } else {
      const auto* id = json_member(&item, "snapshot_id");
      if (id == nullptr) id = json_member(&item, "id");
      added = table.add_row({string_or(id, "-"), string_or(json_member(&item, "status"), "-"),
                             string_or(json_member(&item, "snapshot_type"), "-"),
                             string_or(json_member(&item, "sandbox_id"), "-"),
                             string_or(json_member(&item, "base_image"), "-"),
                             snapshot_size_text(json_member(&item, "size_bytes")),
                             format_relative_time_at(json_member(&item, "created_at"), now)});
    }
    if (!added) return std::unexpected(added.error());
  }
  // The rows hold what is shown: the items go before the text is made.
  const std::size_t count = items.size();
  // Swapping with a temporary frees the storage right away, where clear() would keep the capacity.
  // The count is taken first because items is empty from here on.
  std::vector<nlohmann::json>().swap(items);
  return table.text(fmt::format("{} snapshot{}\n", count, count == 1 ? "" : "s"));
}

}  // namespace qm::cli::sbx
