#pragma once

// Getting artifacts into the cache: reuse of valid files, downloads resumed from their
// partial files with range requests, large blobs streamed into compressed loose objects.
// Requests carry the Git credential only to the repository's own origin, and follow
// redirects only over http and https, dropping the credential once the origin changes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/fastclone/cache.hpp"
#include "git_objects/object_id.hpp"
#include "support/error.hpp"
#include "support/net/http.hpp"
#include "support/net/url.hpp"
#include "support/term/spinner.hpp"

namespace qm::cli::fastclone {

namespace fs = std::filesystem;
using git_objects::ObjectId;

// What every request of one clone shares.
struct FetchContext {
  support::HttpClient client;
  support::Url repo_url;  // the repository URL, its path ending in "/"
  std::optional<std::string> username;
  std::optional<std::string> password;
  support::Spinner* bar = nullptr;  // advanced by the bytes of every artifact

  void advance(std::uint64_t bytes) const {
    if (bar) bar->inc(bytes);
  }
};

enum class CacheOutcome { Downloaded, Reused };

// Scheme, host and port (the scheme's default when none is written) all equal.
bool same_origin(const support::Url& a, const support::Url& b);

// An unsent GET for `url`, with Basic authorization when `url` has the repository's origin.
support::Request authenticated_get(const FetchContext& ctx, const support::Url& url);

// An artifact path as a URL: absolute on its own, else relative to the repository URL.
[[nodiscard]] std::expected<support::Url, support::Error> artifact_url(const FetchContext& ctx,
                                                                       std::string_view path);

// Sends a GET (with "Range: bytes={from}-" when given) and follows redirects. Only http
// and https are fetched; the credential goes only to the repository's origin and never
// after a hop to another origin.
[[nodiscard]] std::expected<support::Response, support::Error> fetch(
    const FetchContext& ctx, const support::Url& url, std::optional<std::uint64_t> range_from);

// "404 Not Found"
std::string status_text(int status);

// The check a pack file or its index must pass.
struct ArtifactCheck {
  enum class Kind { Pack, Index };
  Kind kind = Kind::Pack;
  ObjectId pack_hash;
};

// Makes `final_path` hold a valid pack or index of `expected_size` bytes: reused when it
// is there and valid, else completed from its partial file or downloaded. Two clones
// sharing the cache take turns through a lock on the partial file.
[[nodiscard]] std::expected<CacheOutcome, support::Error> ensure_cached_artifact(
    const FetchContext& ctx, const support::Url& url, const fs::path& final_path,
    std::uint64_t expected_size, const ArtifactCheck& check);

// Makes the blob's cache file hold it as a compressed loose object of its id and size.
[[nodiscard]] std::expected<CacheOutcome, support::Error> ensure_cached_blob(
    const FetchContext& ctx, const support::Url& url, const CacheLayout& cache,
    const ManifestBlob& blob);

}  // namespace qm::cli::fastclone
