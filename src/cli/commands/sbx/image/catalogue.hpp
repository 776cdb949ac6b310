#pragma once

// The project's sandbox templates as the image commands see them: the templates URL, the
// paged listing (followed only on the API's own origin, at most 10000 pages), the search by
// id or name, and the text the list, describe, delete and register commands print.
// Templates stay untyped JSON so every member the service sends can be shown.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/io.hpp"
#include "cli/table.hpp"
#include "sdk/client.hpp"
#include "support/net/http.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli::sbx::image {

inline constexpr std::uint64_t kMaxTemplatePages = 10000;

struct TemplatesUrl {
  std::string url;
  std::string organization;
  std::string project;
};

// "{api}/platform/v1/organizations/{org}/projects/{project}/sandbox-templates", each id one
// encoded segment ("", "." and ".." refused before any request).
[[nodiscard]] std::expected<TemplatesUrl, CliError> sandbox_templates_url(
    const CliContext& context);

// The library client with the organization and project (credential checked first).
struct TemplatesSdkClient {
  sdk::CloudClient client;
  std::string organization;
  std::string project;
};
[[nodiscard]] std::expected<TemplatesSdkClient, CliError> templates_sdk_client(
    const CliContext& context);

// The next page's URL: an absolute link unchanged, when it is on the API URL's origin;
// anything else appended to the API URL. A link to another origin is refused, since the
// request would carry the bearer token there.
[[nodiscard]] std::expected<std::string, CliError> template_page_url(std::string_view api_url,
                                                                     std::string_view next);

// Calls `visit` with each template of each page in order until it returns true (found).
// `on_page` hears the page number and URL before each request.
[[nodiscard]] std::expected<void, CliError> for_each_template(
    const support::HttpClient& client, std::string_view api_url, const std::string& templates_url,
    const std::function<bool(const nlohmann::json&)>& visit,
    const std::function<void(std::uint64_t, const std::string&)>& on_page = {},
    std::uint64_t max_pages = kMaxTemplatePages);
// The same a page at a time: `visit` gets each page's templates (none where the page has no
// list), which it may take, and ends the walk with true or an error.
using TemplatePageVisit = std::function<std::expected<bool, CliError>(nlohmann::json::array_t&)>;
[[nodiscard]] std::expected<void, CliError> for_each_template_page(
    const support::HttpClient& client, std::string_view api_url, const std::string& templates_url,
    const TemplatePageVisit& visit,
    const std::function<void(std::uint64_t, const std::string&)>& on_page = {},
    std::uint64_t max_pages = kMaxTemplatePages);

[[nodiscard]] std::expected<std::optional<nlohmann::json>, CliError> find_image_in_paginated_list(
    const support::HttpClient& client, const CliContext& context, const std::string& templates_url,
    std::string_view name_or_id, const Io& io);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX; "", "." and ".." are refused.
[[nodiscard]] std::expected<std::string, CliError> template_path_segment(
    std::string_view name_or_id);

// The text of `qm sbx image ls`, made page by page: with `as_json` the templates themselves,
// taken from each page, else a table whose rows are charged against what the replies read so
// far may make qm hold (`ReplyTable`, as "failed to list images").
class ImageListing {
 public:
  explicit ImageListing(bool as_json);
  // Takes the page's templates; `limit` is `reply_memory_limit` of every page read so far.
  [[nodiscard]] std::expected<void, CliError> add_page(nlohmann::json::array_t& templates,
                                                       std::size_t limit);
  std::string text() const;

 private:
  bool as_json_;
  nlohmann::json templates_ = nlohmann::json::array();
  ReplyTable rows_;
};

std::string render_image_describe(const nlohmann::json& tmpl);

// The handlers' work, writing results to `out` and debug lines to `err`.
[[nodiscard]] std::expected<void, CliError> image_ls(const CliContext& context, bool as_json,
                                                     const Io& io);
[[nodiscard]] std::expected<void, CliError> image_describe(const CliContext& context,
                                                           std::string_view name_or_id,
                                                           const Io& io);
[[nodiscard]] std::expected<void, CliError> image_rm(const CliContext& context,
                                                     std::string_view name_or_id, const Io& io);

// Snapshot registration.
struct SnapshotFacts {
  std::string sandbox_id;
  std::string snapshot_uri;
  std::uint64_t size_bytes = 0;
  std::uint64_t rootfs_disk_bytes = 0;
  std::optional<std::string> format_version;
};
[[nodiscard]] std::expected<SnapshotFacts, CliError> check_snapshot_record(
    const nlohmann::json& record, std::string_view snapshot_id);
[[nodiscard]] std::expected<void, CliError> image_register(const CliContext& context,
                                                           std::string_view image_name,
                                                           std::string_view snapshot_id,
                                                           const std::string& dockerfile_path,
                                                           bool is_public, const Io& io);

}  // namespace qm::cli::sbx::image
