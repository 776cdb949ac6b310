#pragma once

// Minting of short-lived Git credentials on the platform API.

#include <expected>
#include <optional>
#include <string_view>

#include "sdk/artifact_storage/client.hpp"
#include "sdk/artifact_storage/records.hpp"
#include "sdk/error.hpp"

namespace qm::sdk {

// POST /artifact-storage/v1/token with {"repo":"…"} for one repository, or {} for the whole
// project. Every call asks anew.
[[nodiscard]] std::expected<GitCredential, SdkError> mint_git_credential(
    const ArtifactStorageClient& client, std::optional<std::string_view> repo);

}  // namespace qm::sdk
