#pragma once

// The platform's secrets API: list one page, store, delete, and the listing of every page.
// Secret values travel one way only: they are sent when stored and never come back, so no
// reply record has a member for a value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "sdk/paging.hpp"
#include "support/json/json_decode.hpp"

namespace qm::sdk::secrets {

struct Secret {
  std::string id;
  std::string name;
  std::string created_at;  // "createdAt", as the service sends it
  bool operator==(const Secret&) const = default;
};
const support::JsonRecord<Secret>& json_record(std::type_identity<Secret>);

// The paging member of the list reply (the file systems have their own).
struct Pagination {
  std::int32_t total = 0;
  std::optional<std::string> next;
  std::optional<std::string> prev;
};
const support::JsonRecord<Pagination>& json_record(std::type_identity<Pagination>);

struct SecretsList {
  std::vector<Secret> items;
  Pagination pagination;
};
const support::JsonRecord<SecretsList>& json_record(std::type_identity<SecretsList>);

// The store reply: one secret or an array of them, told apart by shape.
struct UpsertSecretResponse {
  struct Single {
    Secret secret;
  };
  struct Multiple {
    std::vector<Secret> secrets;
  };
  std::variant<Single, Multiple> value;
};
// Tries the forms in order; a body that fits neither fails with "data did not match any
// variant of untagged enum UpsertSecretResponse".
[[nodiscard]] std::expected<UpsertSecretResponse, support::JsonPathError>
decode_upsert_secret_response(std::string_view body);

struct SecretInput {
  std::string name;
  std::string value;
};

struct SecretsPayload {
  struct Single {
    SecretInput secret;
  };
  struct Multiple {
    std::vector<SecretInput> secrets;
  };
  std::variant<Single, Multiple> value;
};
// Compact JSON: one {"name","value"} object, or an array of them in list order.
std::string secrets_payload_json(const SecretsPayload& payload);

// The failure of a request builder: a member never set, or a validation message.
struct BuilderError {
  struct UninitializedField {
    std::string field;
  };
  struct ValidationError {
    std::string message;
  };
  std::variant<UninitializedField, ValidationError> value;
  // "`organization_id` must be initialized", or the validation message unchanged.
  std::string text() const;
};

struct ListSecretsRequest {
  std::string organization_id;
  std::string project_id;
  std::optional<std::string> next;
  std::optional<std::string> prev;
  std::optional<std::int32_t> page_size;
};

struct UpsertSecretsRequest {
  std::string organization_id;
  std::string project_id;
  SecretsPayload secrets;
};

struct DeleteSecretRequest {
  std::string organization_id;
  std::string project_id;
  std::string secret_id;
};

class ListSecretsRequestBuilder {
 public:
  ListSecretsRequestBuilder& organization_id(std::string v);
  ListSecretsRequestBuilder& project_id(std::string v);
  ListSecretsRequestBuilder& next(std::string v);
  ListSecretsRequestBuilder& prev(std::string v);
  ListSecretsRequestBuilder& page_size(std::int32_t v);
  [[nodiscard]] std::expected<ListSecretsRequest, BuilderError> build() const;

 private:
  std::optional<std::string> organization_id_, project_id_, next_, prev_;
  std::optional<std::int32_t> page_size_;
};

class UpsertSecretsRequestBuilder {
 public:
  UpsertSecretsRequestBuilder& organization_id(std::string v);
  UpsertSecretsRequestBuilder& project_id(std::string v);
  UpsertSecretsRequestBuilder& secrets(SecretsPayload v);
  [[nodiscard]] std::expected<UpsertSecretsRequest, BuilderError> build() const;

 private:
  std::optional<std::string> organization_id_, project_id_;
  std::optional<SecretsPayload> secrets_;
};

class DeleteSecretRequestBuilder {
 public:
  DeleteSecretRequestBuilder& organization_id(std::string v);
  DeleteSecretRequestBuilder& project_id(std::string v);
  DeleteSecretRequestBuilder& secret_id(std::string v);
  [[nodiscard]] std::expected<DeleteSecretRequest, BuilderError> build() const;

 private:
  std::optional<std::string> organization_id_, project_id_, secret_id_;
};

// "/platform/v1/organizations/{}/projects/{}/secrets", each id one encoded path segment; an
// empty, "." or ".." id is refused (`ClientError`).
[[nodiscard]] std::expected<std::string, SdkError> secrets_path(std::string_view organization_id,
                                                                std::string_view project_id);

// GET the collection with the query pairs next, prev and pageSize, each only when set.
[[nodiscard]] std::expected<SecretsList, SdkError> list_secret_page(
    const CloudClient& client, const ListSecretsRequest& request);
// PUT the payload.
[[nodiscard]] std::expected<UpsertSecretResponse, SdkError> upsert_secrets(
    const CloudClient& client, const UpsertSecretsRequest& request);
// DELETE the collection path and the encoded secret id; the reply body is not read.
[[nodiscard]] std::expected<void, SdkError> delete_secret(const CloudClient& client,
                                                          const DeleteSecretRequest& request);

// Every secret of the project: pages of `page_size` requested one after another, following
// `pagination.next` until a page names none (an empty cursor counts as none).
[[nodiscard]] std::expected<std::vector<Secret>, ListError> list_all_secrets(
    const CloudClient& client, std::string_view organization_id, std::string_view project_id,
    std::int32_t page_size = 100, std::size_t max_pages = kMaxListPages);

}  // namespace qm::sdk::secrets
