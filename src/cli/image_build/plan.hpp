#pragma once

// Dockerfile planning: the build context, the image name, the base image of the last stage,
// the other images the file refers to (candidates for the platform's templates), warnings
// for references no template can match, and the instructions without effect on a sandbox.
// Not an interpreter: only FROM, COPY, RUN and the no-effect keywords are looked at.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/image_build/error.hpp"

namespace qm::cli::sbx::image {

enum class ImageReferenceWarningKind { BuildArgExpansion, ContentDigest };

// The phrase the warning line puts after the reference.
std::string_view reason_phrase(ImageReferenceWarningKind kind);

struct ImageReferenceWarning {
  std::string reference;
  std::uint64_t line = 0;
  ImageReferenceWarningKind kind;
  bool operator==(const ImageReferenceWarning&) const = default;
};

struct DockerfilePlan {
  std::filesystem::path context_dir;  // absolute; empty for an import
  std::string name;
  std::string dockerfile;
  std::string base_image;
  std::vector<std::string> local_image_candidates;
  std::vector<ImageReferenceWarning> reference_warnings;
  std::vector<std::string> no_effect_instructions;
  std::optional<std::string> import_image_reference;
  bool base_is_build_stage = false;
};

struct DockerfileInstruction {
  std::uint64_t line = 0;
  std::string text;
  bool operator==(const DockerfileInstruction&) const = default;
};

// Logical instructions: continuation lines joined, comments and blank lines dropped.
std::vector<DockerfileInstruction> dockerfile_instructions(std::string_view text);

// `cwd` is asked for only when the path is relative or empty.
[[nodiscard]] std::expected<DockerfilePlan, SandboxImageError> plan_dockerfile(
    std::string_view dockerfile_path, std::string dockerfile,
    const std::optional<std::string>& registered_name);

// Classifies one reference of a COPY or RUN: dropped, a warning, or a new candidate.
void check_image_reference(std::uint64_t line, std::string reference,
                           const std::vector<std::string>& stage_names,
                           std::vector<std::string>& local_image_candidates,
                           std::set<std::string>& seen_references,
                           std::vector<ImageReferenceWarning>& reference_warnings);

// The image plan of `qm sbx image import`, from the reference as typed.
[[nodiscard]] std::expected<DockerfilePlan, SandboxImageError> plan_import(
    std::string_view image_reference, const std::optional<std::string>& registered_name);

// Unicode White_Space trimming, as planning and the import use it.
std::string_view trim_unicode(std::string_view s);

}  // namespace qm::cli::sbx::image
