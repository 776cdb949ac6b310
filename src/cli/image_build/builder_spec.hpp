#pragma once

// The documents between this client and the platform's root-filesystem builder program:
// spec.json (the preparation reply, the signed locations, the plan, the size and the
// registry credentials) and metadata.json (what the program built), plus the program's
// command line and environment.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/image_build/error.hpp"
#include "cli/image_build/plan.hpp"
#include "cli/image_build/prepare.hpp"
#include "support/docker_config.hpp"

namespace qm::cli::sbx::image {

inline constexpr std::string_view kBuildDir = "/var/lib/quillmarsh/rootfs-builder/build";
inline constexpr std::string_view kSpecPath = "/var/lib/quillmarsh/rootfs-builder/build/spec.json";
inline constexpr std::string_view kMetadataPath =
    "/var/lib/quillmarsh/rootfs-builder/build/metadata.json";

// The parent's size as the preparation reply gives it.
struct ParentDisk {
  enum class Kind { None, WithoutBytes, WithBytes };
  Kind kind = Kind::None;
  std::uint64_t bytes = 0;
  static ParentDisk of(const PreparedSandboxTemplateBuild& prepared);
};

SandboxImageError disk_mb_too_large_error();
SandboxImageError disk_bytes_too_large_error();
SandboxImageError parent_not_object_error();

// --disk_mb in bytes, else the parent's size, else 10 GiB.
[[nodiscard]] std::expected<std::uint64_t, SandboxImageError> choose_rootfs_disk_bytes(
    std::optional<std::uint64_t> disk_mb, ParentDisk parent);

// Sets `snapshotUri` and `upload` in the builder document (spec.json) from an upload signing
// reply; returns the URI.
[[nodiscard]] std::expected<std::string, SandboxImageError> attach_signed_upload(
    nlohmann::json& spec, const nlohmann::json& reply);

[[nodiscard]] std::expected<nlohmann::json, SandboxImageError> build_rootfs_spec(
    const nlohmann::json& spec, ParentDisk parent, const DockerfilePlan& plan,
    std::optional<std::uint64_t> disk_mb, const std::optional<std::string>& docker_config_json,
    bool docker_compat);

// {"auths":{registry:{"auth","identitytoken"}}} compact, or none when the configuration
// knows no registry. The document is a secret: it is never shown or logged.
[[nodiscard]] std::expected<std::optional<std::string>, SandboxImageError> load_docker_config_json(
    const support::DockerConfigOptions& options = {});

nlohmann::json default_builder_env();
std::string builder_program_path(std::string_view first_word);

struct BuilderProcess {
  std::string program;
  std::vector<std::string> args;  // the command's own words, then --spec … --metadata-out …
};
[[nodiscard]] std::expected<BuilderProcess, SandboxImageError> builder_command_line(
    std::string_view command);

struct BuilderMetadata {
  std::string snapshot_id;
  std::string snapshot_uri;
  std::string snapshot_format_version;
  std::string rootfs_node_kind;
  std::optional<std::string> parent_manifest_uri;
  std::uint64_t snapshot_size_bytes = 0;
  std::uint64_t rootfs_disk_bytes = 0;
};

[[nodiscard]] std::expected<std::uint64_t, SandboxImageError> metadata_u64(
    const nlohmann::json& metadata, std::string_view first, std::string_view second);

[[nodiscard]] std::expected<BuilderMetadata, SandboxImageError> read_builder_metadata(
    const PreparedSandboxTemplateBuild& prepared, const nlohmann::json& metadata,
    const std::optional<std::string>& signed_snapshot_uri);

// The completion body: members in record order, `parentManifestUri` only when known.
nlohmann::ordered_json completion_body(const BuilderMetadata& metadata);

}  // namespace qm::cli::sbx::image
