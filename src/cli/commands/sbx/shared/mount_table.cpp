/*
 * Shows a sandbox's mounts either as a two-column table under a caller's heading or as JSON.
 */
#include "cli/commands/sbx/shared/mount_table.hpp"

#include "cli/json_output.hpp"
#include "cli/table.hpp"

namespace qm::cli::sbx {

std::expected<std::string, CliError> mount_table_text(std::span<const sdk::FileSystemMount> mounts,
                                                      std::size_t limit, std::string_view head) {
  if (mounts.empty()) return std::string(head) + "No file systems mounted.\n";
  ReplyTable table({"File System ID", "Mount Path"}, limit, "failed to show mounts");
  auto rows = table.add_rows(mounts, [](const sdk::FileSystemMount& m) {
    return std::vector<std::string>{m.file_system_id, m.mount_path};
  });
  // A refused row set ends the call with the table's error, so no partial table is returned.
  if (!rows) return std::unexpected(rows.error());
  return table.text(head, "");
}

std::string mounts_json_text(std::span<const sdk::FileSystemMount> mounts) {
  // Starting from an explicit array matters: a default-constructed value is null and would print
  // as such when there are no mounts. The ordered type keeps `file_system_id` ahead of
  // `mount_path`.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : mounts)
    list.push_back(
        nlohmann::ordered_json{{"file_system_id", m.file_system_id}, {"mount_path", m.mount_path}});
  return pretty_json(list);
}

}  // namespace qm::cli::sbx
