#pragma once

// `qm build-images`: select the declared images, then build each with the local Docker
// Engine, and with --push tag and push it. Progress goes to standard error.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/dockerfile.hpp"
#include "cli/app/python_analysis.hpp"
#include "cli/error.hpp"
#include "support/docker_config.hpp"
#include "support/net/docker_engine.hpp"

namespace qm::cli::app {

// Where the Docker client configuration keeps the default public registry's credentials.
inline constexpr std::string_view kDefaultRegistryHost = "https://index.docker.io/v1/";

struct ImageBuildJob {
  std::string name;
  std::string tag;
  ImageSpec image;
  std::string sdk_version;
};

struct ImageBuildOptions {
  std::string application_file_path;
  std::optional<std::string> repository;
  std::optional<std::string> tag;
  std::optional<std::string> image_name;
  std::string stage = "quillmarsh-image";
  std::optional<std::string> template_path;
  bool push = false;
  std::vector<std::string> build_envs;
};

struct ImageBuildEnv {
  std::optional<std::string> docker_host;  // DOCKER_HOST
  support::DockerOptions docker_options;
  support::DockerConfigOptions docker_config;
  std::function<std::unique_ptr<ModuleParser>()> parser = python3_parser;
  std::function<void(std::string_view)> err;
};

// Modules that cannot be read are named to `warn` (see collect_image_definitions).
[[nodiscard]] std::expected<std::vector<ImageBuildJob>, CliError> select_images(
    const std::string& file, const std::optional<std::string>& tag,
    const std::optional<std::string>& image_name, ModuleParser& parser,
    const std::function<void(std::string_view)>& warn = {});

std::string registry_host(std::string_view target_repository);

[[nodiscard]] std::expected<void, CliError> build_images(const ImageBuildOptions& options,
                                                         const ImageBuildEnv& env);

}  // namespace qm::cli::app
