#pragma once

// The project's registered file systems: list (every page), create, delete by id.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "sdk/paging.hpp"
#include "support/json/json_decode.hpp"

namespace qm::sdk::file_systems {

struct FileSystem {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> region;
  std::optional<std::string> status;
  std::optional<std::string> created_at;  // "createdAt"
  std::optional<std::string> updated_at;  // "updatedAt"
  bool operator==(const FileSystem&) const = default;
};
// Written back with all seven keys in this order, an absent member as null.
const support::JsonRecord<FileSystem>& json_record(std::type_identity<FileSystem>);

// The paging member of a list reply (the secrets list has its own).
struct Pagination {
  std::optional<std::string> next;
};
const support::JsonRecord<Pagination>& json_record(std::type_identity<Pagination>);

struct FileSystemsPage {
  std::vector<FileSystem> items;  // absent: none; null fails
  std::optional<Pagination> pagination;
};
const support::JsonRecord<FileSystemsPage>& json_record(std::type_identity<FileSystemsPage>);

struct CreateFileSystemRequest {
  std::string name;
  std::optional<std::string> description;  // never written as null
};
// Compact JSON, `name` first.
std::string create_file_system_body(const CreateFileSystemRequest& request);

// The request path for a `next` link: its path and query when it is an absolute URL (the
// request stays on the client's own base URL), else the link with a leading '/'.
std::string next_page_path(std::string_view link);

class FileSystemsClient {
 public:
  FileSystemsClient(CloudClient client, std::string organization_id, std::string project_id);

  // Every file system, pages of 100 joined in order. Stops with `PagingStopped` after
  // `max_pages` pages or at a link that was followed before.
  [[nodiscard]] std::expected<std::vector<FileSystem>, ListError> list_all(
      std::size_t max_pages = kMaxListPages) const;
  [[nodiscard]] std::expected<FileSystem, SdkError> create(
      const CreateFileSystemRequest& request) const;
  // The id goes into the path as one encoded segment; "", "." and ".." are refused.
  [[nodiscard]] std::expected<void, SdkError> delete_by_id(std::string_view id) const;

  const CloudClient& client() const { return client_; }

 private:
  [[nodiscard]] std::expected<std::string, SdkError> collection_path() const;

  CloudClient client_;
  std::string organization_id_;
  std::string project_id_;
};

}  // namespace qm::sdk::file_systems
