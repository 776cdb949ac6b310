#pragma once

// The body of an image build once the builder sandbox answers: signed snapshot locations,
// the build directory, the build context, spec.json, the builder program with a health ping
// beside it, metadata.json, and the completion of the template build. The caller deletes
// the builder sandbox. Once an interrupt is under way no step starts: the calling thread halts
// there while the interrupt removes the builder.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/image_build/build_context.hpp"
#include "cli/image_build/builder_spec.hpp"
#include "cli/image_build/diagnosis.hpp"
#include "cli/image_build/error.hpp"
#include "cli/image_build/plan.hpp"
#include "cli/image_build/prepare.hpp"
#include "cli/image_build/progress.hpp"
#include "sdk/client.hpp"
#include "sdk/sandbox_proxy.hpp"

namespace qm::cli::sbx::image {

// max_parts of the snapshot upload: one per started 64 MiB of the target size, 1 to 10000.
std::uint32_t upload_part_count(std::uint64_t target_bytes);

struct BuildRunInputs {
  const PreparedSandboxTemplateBuild& prepared;
  nlohmann::json& spec;  // the preparation reply; the signing steps change it in place
  std::uint64_t target_size = 0;
  const sdk::SandboxProxyClient& proxy;
  const DockerfilePlan& plan;
  std::optional<std::uint64_t> disk_mb;
  bool docker_compat = false;
  BuildProgress& progress;
  BuildSignals& signals;
  const sdk::CloudClient& api;
  std::string organization_id;
  std::string project_id;
  // Made before the builder existed: the packed context (none for an import) and the
  // registry credentials document.
  const LocalContext* context = nullptr;
  const std::optional<std::string>& docker_config_json;
};

[[nodiscard]] std::expected<void, SandboxImageError> prepare_build_dir(
    const sdk::SandboxProxyClient& proxy);
[[nodiscard]] std::expected<nlohmann::json, SandboxImageError> download_metadata(
    const sdk::SandboxProxyClient& proxy);
[[nodiscard]] std::expected<nlohmann::json, SandboxImageError> complete_image_build(
    const sdk::CloudClient& api, std::string_view organization_id, std::string_view project_id,
    std::string_view build_id, const BuilderMetadata& metadata);

// Returns the completion reply.
[[nodiscard]] std::expected<nlohmann::json, SandboxImageError> run_rootfs_build(BuildRunInputs in);

}  // namespace qm::cli::sbx::image
