#pragma once

// Sandbox templates (the images sandboxes start from) of one organization and project:
// the template record, and the create and delete calls of the platform API.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "support/json/json_decode.hpp"

namespace qm::sdk {

struct SandboxTemplate {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> snapshotId;
  std::optional<std::string> snapshotFormatVersion;
  std::optional<std::string> rootfsNodeKind;
  std::optional<std::string> snapshotSandboxId;
  std::optional<std::string> snapshotUri;
  std::optional<bool> public_;
  std::optional<std::uint64_t> rootfsDiskBytes;
  std::optional<std::uint64_t> snapshotSizeBytes;
};
const support::JsonRecord<SandboxTemplate>& json_record(std::type_identity<SandboxTemplate>);

// "{project_path}/sandbox-templates".
[[nodiscard]] std::expected<std::string, SdkError> sandbox_templates_path(
    std::string_view organization_id, std::string_view project_id);
// "{project_path}/sandbox-template-builds".
[[nodiscard]] std::expected<std::string, SdkError> sandbox_template_builds_path(
    std::string_view organization_id, std::string_view project_id);

// The registration body; members in this order, unset ones left out.
struct CreateSandboxTemplateRequest {
  std::string name;
  std::string dockerfile;
  std::string snapshotId;
  std::string snapshotSandboxId;
  std::string snapshotUri;
  std::optional<std::string> snapshotFormatVersion;
  std::uint64_t snapshotSizeBytes = 0;
  std::uint64_t rootfsDiskBytes = 0;
  bool public_ = false;
  std::optional<std::string> rootfsNodeKind;
  std::optional<nlohmann::json> parentTemplate;
  std::optional<std::vector<nlohmann::json>> additionalLocalImages;
};
nlohmann::ordered_json to_json(const CreateSandboxTemplateRequest& request);

[[nodiscard]] std::expected<SandboxTemplate, SdkError> create_sandbox_template(
    const CloudClient& client, std::string_view organization_id, std::string_view project_id,
    const CreateSandboxTemplateRequest& request);

// DELETE of one template by id or registered name, sent as one percent-encoded segment;
// "", "." and ".." are refused before any request.
[[nodiscard]] std::expected<void, SdkError> delete_sandbox_template(
    const CloudClient& client, std::string_view organization_id, std::string_view project_id,
    std::string_view template_id_or_name);

}  // namespace qm::sdk
