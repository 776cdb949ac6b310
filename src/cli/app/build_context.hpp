#pragma once

// The build context of one image: a gzip-compressed tar, in memory, holding exactly the local
// sources that the image's ADD and COPY steps name, then the generated Dockerfile.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/dockerfile.hpp"
#include "support/error.hpp"

namespace qm::cli::app {

// The public Git hosting service whose ADD sources the engine fetches itself.
inline constexpr std::string_view kGitHostingDomain = "github.com";

// True when an ADD source is left for the engine to fetch or is no local file at all.
bool add_source_left_out(std::string_view source);

// Sources are read as `qm sbx image create` reads a context: through the one file reader, each
// file checked on the descriptor it is read from to be the one the walk saw. Symbolic links
// are followed, and stored as what they lead to, while they stay in the current folder; a
// source or an entry below one whose link leads out of it is left out, with a line to `warn`.
[[nodiscard]] std::expected<std::string, support::IoError> build_context_archive(
    const std::vector<DockerStep>& steps, std::string_view dockerfile,
    const std::function<void(std::string_view)>& warn = {});

}  // namespace qm::cli::app
