#pragma once

// What the three `qm sbx fs` commands share: the request to the sandbox's record and the
// mounts of the record that comes back.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "sdk/sandbox_records.hpp"

namespace qm::cli::sbx {

// Sends `method` to "sandboxes/{id}{action}" with an optional JSON body and prints the
// mounts of the returned record: `sentence` first unless `json`, then the table (or the
// no-mounts line), or only the mount JSON with `json`.
[[nodiscard]] Outcome send_mount_request(CliContext& context, const Io& io,
                                         std::string_view sandbox_id, std::string method,
                                         std::string_view action,
                                         std::optional<nlohmann::ordered_json> body,
                                         std::string_view what, bool json,
                                         std::string_view sentence);

}  // namespace qm::cli::sbx
