#pragma once

// The image build from start to end, for `create` (a local Dockerfile) and `import` (a
// registry image): plan, the local work (the packed build context, the registry credentials),
// scope, preparation, the builder sandbox and its waits, the build run, diagnosis of a failed
// run, and the deletion of the builder sandbox exactly once on every path after it was
// created. Once an interrupt is under way no further step starts.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "cli/image_build/error.hpp"
#include "cli/image_build/progress.hpp"
#include "support/docker_config.hpp"

namespace qm::cli::sbx::image {

struct ImageBuildOptions {
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory_mb;
  std::string api_url;
  std::string bearer_token;
  std::string namespace_;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> registered_name;
  std::optional<std::string> user_agent;
  bool personal_token_auth = false;
  bool public_ = false;
  bool docker_compat = false;
};

struct BuildScope {
  std::string api_url;
  std::string bearer_token;
  std::string organization_id;
  std::string project_id;
  std::string namespace_;
  std::optional<std::string> user_agent;
  bool scope_headers = false;
};

[[nodiscard]] std::expected<BuildScope, SandboxImageError> resolve_build_scope(
    ImageBuildOptions options);

struct DockerfileSource {
  std::string dockerfile_path;  // as typed
};
struct ImportSource {
  std::string image_reference;  // as typed
};
using BuildSource = std::variant<DockerfileSource, ImportSource>;

// The completion reply of the platform, or the failure (wrapped with the builder sandbox and
// build ids once the builder sandbox existed).
[[nodiscard]] std::expected<nlohmann::json, SandboxImageError> run_image_build(
    const ImageBuildOptions& options, const BuildSource& source, BuildProgress& progress,
    const support::DockerConfigOptions& docker_config = {});

}  // namespace qm::cli::sbx::image
