#pragma once

// The text of `qm sbx checkpoint ls` and the snapshot values that checkpoint creation
// shows.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/sbx/shared/values.hpp"
#include "cli/error.hpp"
#include "cli/table.hpp"

namespace qm::cli::sbx {

// The items of a snapshot list reply: "snapshots", or "items" only without "snapshots".
std::vector<nlohmann::json> snapshot_items(nlohmann::json reply);
// Stable: items with a readable "created_at" newest first, then the rest in reply order.
void sort_by_created_at_desc(std::vector<nlohmann::json>& items);
// "512 B", "1.5 KB", "5120.0 MB"; "-" for anything but a signed 64-bit integer.
std::string snapshot_size_text(const nlohmann::json* value);
// The table, its line break and the count line; "No snapshots found.\n" without items. The
// rows are charged against `limit`, what the reply may make qm hold (`ReplyTable`), as "failed
// to list snapshots".
[[nodiscard]] std::expected<std::string, CliError> snapshot_list_text(
    std::vector<nlohmann::json> items, Timestamp now, std::size_t limit);
// A number with exactly one digit after the point, ties to even: "1.5".
std::string one_decimal(double value);

}  // namespace qm::cli::sbx
