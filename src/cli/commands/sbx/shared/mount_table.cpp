#include "cli/commands/sbx/shared/mount_table.hpp"

#include "cli/json_output.hpp"
#include "cli/table.hpp"

namespace qm::cli::sbx {

std::string mount_table_text(std::span<const sdk::FileSystemMount> mounts) {
  if (mounts.empty()) return "No file systems mounted.\n";
  auto table = new_table({"File System ID", "Mount Path"});
  for (const auto& m : mounts) table.add_row({m.file_system_id, m.mount_path});
  return table.render() + "\n";
}

std::string mounts_json_text(std::span<const sdk::FileSystemMount> mounts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : mounts)
    list.push_back(
        nlohmann::ordered_json{{"file_system_id", m.file_system_id}, {"mount_path", m.mount_path}});
  return pretty_json(list);
}

}  // namespace qm::cli::sbx
