#pragma once

// What a fast clone accepts of a manifest before it downloads or writes anything: ref
// names that git itself would accept, under refs/, and object ids of 40 hex digits. A
// server-chosen name must never reach a path outside the repository's refs.

#include <expected>
#include <string_view>

#include "sdk/artifact_storage/fast_clone.hpp"
#include "support/error.hpp"

namespace qm::cli::fastclone {

// git's own rules for a full ref name: no empty, "."-led or ".lock"-ended component, no
// "..", "@{", control characters, space, ~ ^ : ? * [ or backslash, no leading, trailing
// or doubled slash, no trailing dot, and not "@".
bool is_valid_ref_name(std::string_view name);

// Refuses a manifest whose refs, head or object ids could not be installed safely, or whose
// head names no listed ref (only the branch of a manifest without refs may be unborn).
[[nodiscard]] std::expected<void, support::Error> check_manifest(
    const sdk::FastCloneManifest& manifest);

}  // namespace qm::cli::fastclone
