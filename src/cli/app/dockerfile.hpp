#pragma once

// The Dockerfile text of one declared image: a fixed preamble, one line per step, the SDK
// install line, optional ENV lines from --build-env, and optionally the user's template.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/python_analysis.hpp"
#include "cli/error.hpp"

namespace qm::cli::app {

enum class BuildInstruction { Copy, Run, Add, Env };

std::string_view instruction_word(BuildInstruction instruction);

struct DockerStep {
  BuildInstruction instruction = BuildInstruction::Run;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
  bool operator==(const DockerStep&) const = default;
};

struct ImageSpec {
  std::string name;
  std::string base_image;
  std::vector<DockerStep> steps;
  bool operator==(const ImageSpec&) const = default;
};

// The SDK version every image installs: the program's own.
inline constexpr std::string_view kSdkVersion = "0.5.57";

ImageSpec image_spec_from_definition(const ImageDefinition& definition);
std::string sdk_requirement(std::string_view version);
std::string render_dockerfile(const ImageSpec& image, std::string_view stage,
                              std::string_view sdk_version);
std::string insert_build_envs(std::string_view text, const std::vector<std::string>& values);
// Reads the template at `path`, which the user named: a pipe (`<(...)`) is read too, to its
// end, and so once for every image.
[[nodiscard]] std::expected<std::string, CliError> read_template(const std::filesystem::path& path);
// Renders the template `source`, read from `path`, with the variable `quillmarsh_image` set
// to `text`.
[[nodiscard]] std::expected<std::string, CliError> render_template(
    std::string_view text, std::string_view source, const std::filesystem::path& path);
// read_template, then render_template.
[[nodiscard]] std::expected<std::string, CliError> render_template(
    std::string_view text, const std::filesystem::path& path);

}  // namespace qm::cli::app
