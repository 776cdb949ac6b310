/*
 * Lists, creates and deletes a project's file systems over HTTP and maps the replies to records.
 * Each request path starts from collection_path(), whose error is returned before a request is
 * built. Listing is a loop: fetch a page, move its items out, turn its next link into a path, ask
 * the page guard, fetch again. The record functions supply the JSON member names that reading the
 * replies relies on.
 */
#include "sdk/file_systems.hpp"

#include <fmt/format.h>

#include "support/json/json_write.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk::file_systems {

using support::json_field;
using support::JsonRecord;

// The type_identity argument holds no data and just selects the overload for FileSystem. The
// record is a function static, built on the first call, so the returned reference stays valid
// afterwards.
const JsonRecord<FileSystem>& json_record(std::type_identity<FileSystem>) {
  using R = FileSystem;
  static const JsonRecord<R> r{"FileSystem",
                               {
                                   json_field("id", &R::id).write_null(),
                                   json_field("name", &R::name).write_null(),
                                   json_field("description", &R::description).write_null(),
                                   json_field("region", &R::region).write_null(),
                                   json_field("status", &R::status).write_null(),
                                   json_field("createdAt", &R::created_at).write_null(),
                                   json_field("updatedAt", &R::updated_at).write_null(),
                               }};
  return r;
}

const JsonRecord<Pagination>& json_record(std::type_identity<Pagination>) {
  static const JsonRecord<Pagination> r{"Pagination", {json_field("next", &Pagination::next)}};
  return r;
}

const JsonRecord<FileSystemsPage>& json_record(std::type_identity<FileSystemsPage>) {
  using R = FileSystemsPage;
  static const JsonRecord<R> r{"FileSystemsPage",
                               {
                                   json_field("items", &R::items).defaulted(),
                                   json_field("pagination", &R::pagination),
                               }};
  return r;
}

// The test is on the optional, not on its text: a description set to "" is still sent, while one
// without a value leaves {"name":"data"}.
std::string create_file_system_body(const CreateFileSystemRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = request.name;
  if (request.description) body["description"] = *request.description;
  return support::compact_json(body);
}

std::string next_page_path(std::string_view link) {
  if (auto scheme_end = link.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = link.substr(scheme_end + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  }
  if (link.starts_with('/')) return std::string(link);
  return fmt::format("/{}", link);
}

FileSystemsClient::FileSystemsClient(CloudClient client, std::string organization_id,
                                     std::string project_id)
    : client_(std::move(client)),
      organization_id_(std::move(organization_id)),
      project_id_(std::move(project_id)) {}

std::expected<std::string, SdkError> FileSystemsClient::collection_path() const {
  auto project = project_path(organization_id_, project_id_);
  if (!project) return project;
  return *project + "/file-systems";
}

std::expected<std::vector<FileSystem>, ListError> FileSystemsClient::list_all(
    std::size_t max_pages) const {
  auto collection = collection_path();
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The page size is set on the first request alone. Later paths are taken whole from the next
  // link, query included.
  std::string path = fmt::format("{}?pageSize=100", *collection);
  PageGuard guard("file systems", max_pages);
  std::vector<FileSystem> all;
  for (;;) {
    auto builder = new_request(client_, "GET", path);
    builder.header("Accept", "application/json");
    auto page = call_json<FileSystemsPage>(client_, std::move(builder));
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& fs : page->items) all.push_back(std::move(fs));
    const auto& pagination = page->pagination;
    // An empty link has to end the listing here, because next_page_path would turn it into "/" and
    // request that.
    if (!pagination || !pagination->next || pagination->next->empty()) return all;
    path = next_page_path(*pagination->next);
    // The guard sees the converted path, so an absolute and a relative link to the same target
    // count as a repeat. On failure the items gathered so far are dropped; callers get the full
    // list or an error.
    if (auto ok = guard.follow(path); !ok) return std::unexpected(std::move(ok.error()));
  }
}

std::expected<FileSystem, SdkError> FileSystemsClient::create(
    const CreateFileSystemRequest& request) const {
  auto path = collection_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto builder = new_request(client_, "POST", *path);
  builder.body(create_file_system_body(request))
      .header_if_absent("Content-Type", "application/json");
  return call_json<FileSystem>(client_, std::move(builder));
}

std::expected<void, SdkError> FileSystemsClient::delete_by_id(std::string_view id) const {
  auto path = collection_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // An empty id would leave the path ending in "/file-systems/", which names no single file
  // system, and dot segments have a meaning of their own in URL paths. Encoding guards against a
  // different case, an id whose '/' or '?' would split the path or begin a query.
  if (auto ok = check_path_id("file system id", id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return call_dropping_body(
      client_, new_request(client_, "DELETE",
                           fmt::format("{}/{}", *path, support::encode_path_segment(id))));
}

}  // namespace qm::sdk::file_systems
