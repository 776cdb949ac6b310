#pragma once

// Build preparation: the plan's base image and other image references are looked up among
// the project's sandbox templates (a found base makes a diff build), and the template build
// is announced to the platform, whose answer names the builder sandbox to create.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cli/image_build/error.hpp"
#include "cli/image_build/plan.hpp"
#include "sdk/client.hpp"
#include "support/json/json_decode.hpp"

namespace qm::cli::sbx::image {

struct PreparedRootfsBuilder {
  std::string image;
  std::string command;
  double cpus = 0;
  std::int64_t memoryMb = 0;
  std::uint64_t diskMb = 0;
};

struct PreparedRootfsParent {
  std::string parentManifestUri;
  std::optional<std::uint64_t> rootfsDiskBytes;
};

struct PreparedSandboxTemplateBuild {
  std::string buildId;
  std::string snapshotId;
  std::optional<std::string> snapshotUri;
  std::string rootfsNodeKind;
  PreparedRootfsBuilder builder;
  std::optional<PreparedRootfsParent> parent;
  std::optional<std::string> snapshotRelPath;
};

const support::JsonRecord<PreparedRootfsBuilder>& json_record(
    std::type_identity<PreparedRootfsBuilder>);
const support::JsonRecord<PreparedRootfsParent>& json_record(
    std::type_identity<PreparedRootfsParent>);
const support::JsonRecord<PreparedSandboxTemplateBuild>& json_record(
    std::type_identity<PreparedSandboxTemplateBuild>);

[[nodiscard]] std::expected<PreparedSandboxTemplateBuild, support::JsonError> decode_prepared_build(
    std::string_view body);

// The platform's build id as one path segment; an id that cannot be one is refused.
[[nodiscard]] std::expected<std::string, SandboxImageError> build_id_segment(
    std::string_view build_id);

// {"name", "public", "reference", "snapshotId", "templateId"} of the template found for
// `reference`, or none when the project has no template of that name.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, SandboxImageError> lookup_base_template(
    const sdk::CloudClient& client, std::string_view organization_id, std::string_view project_id,
    std::string_view reference);

// The request body of a template build (keys in byte order).
nlohmann::json prepare_request_body(const DockerfilePlan& plan, bool is_public,
                                    const std::optional<nlohmann::json>& parent,
                                    const nlohmann::json& additional);

// A template-build reply: its bytes for a typed reader and the same body as untyped JSON.
struct TemplateBuildReply {
  std::string raw;
  nlohmann::json doc;
};

// POSTs a JSON body to a template-build path; a non-2xx status is "{failure_text} (HTTP
// {status}): {body}", a body that is not JSON the decode error.
[[nodiscard]] std::expected<TemplateBuildReply, SandboxImageError> post_template_build(
    const sdk::CloudClient& client, const std::string& path, std::string body,
    std::string_view failure_text);

[[nodiscard]] std::expected<std::pair<PreparedSandboxTemplateBuild, nlohmann::json>,
                            SandboxImageError>
prepare_rootfs_build(const sdk::CloudClient& client, std::string_view organization_id,
                     std::string_view project_id, const DockerfilePlan& plan, bool is_public);

}  // namespace qm::cli::sbx::image
