/*
 * Carries secrets requests from typed values to HTTP and turns the replies back into typed
 * records. A builder gathers optional members and its build() yields a request only once the
 * required ones are set; the call functions then derive the collection path, attach query pairs or
 * a JSON body, and hand the request to the shared client helpers. The path is worked out before
 * any request exists, so a refused id ends the call with nothing sent. Replies are decoded through
 * the field tables below, and the full listing is a loop over the single-page call that carries
 * the cursor from one reply to the next request.
 */
#include "sdk/secrets.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/json/json_write.hpp"
#include "support/overloaded.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk::secrets {

using support::json_field;
using support::JsonRecord;

// The unnamed std::type_identity argument carries no data; it only picks the overload for the
// record type. The table ties each JSON key to a member, so the keys are the wire names and must
// not follow a rename of the C++ member.
const JsonRecord<Secret>& json_record(std::type_identity<Secret>) {
  // A function-local static is built once, on first use and thread-safely, which is what makes
  // returning a reference to it valid for the rest of the program.
  static const JsonRecord<Secret> r{"Secret",
                                    {
                                        json_field("id", &Secret::id),
                                        json_field("name", &Secret::name),
                                        json_field("createdAt", &Secret::created_at),
                                    }};
  return r;
}

const JsonRecord<Pagination>& json_record(std::type_identity<Pagination>) {
  static const JsonRecord<Pagination> r{"Pagination",
                                        {
                                            json_field("total", &Pagination::total),
                                            json_field("next", &Pagination::next),
                                            json_field("prev", &Pagination::prev),
                                        }};
  return r;
}

const JsonRecord<SecretsList>& json_record(std::type_identity<SecretsList>) {
  static const JsonRecord<SecretsList> r{"SecretsList",
                                         {
                                             json_field("items", &SecretsList::items),
                                             json_field("pagination", &SecretsList::pagination),
                                         }};
  return r;
}

// Tells the two reply forms apart by trial: {"id":...} decodes as a Secret and becomes Single,
// while [{"id":...}] fails that attempt and is decoded again as a vector, becoming Multiple.
std::expected<UpsertSecretResponse, support::JsonPathError> decode_upsert_secret_response(
    std::string_view body) {
  const support::JsonDecodeOptions options{.max_depth = 128, .allow_trailing = true};
  if (auto one = support::decode_json_path<Secret>(body, options)) {
    return UpsertSecretResponse{UpsertSecretResponse::Single{std::move(*one)}};
  }
  if (auto many = support::decode_json_path<std::vector<Secret>>(body, options)) {
    return UpsertSecretResponse{UpsertSecretResponse::Multiple{std::move(*many)}};
  }
  // The errors of both attempts are dropped, and the path is left empty because the failure
  // belongs to the body as a whole, not to one member.
  return std::unexpected(support::JsonPathError{
      {},
      support::JsonError{"data did not match any variant of untagged enum UpsertSecretResponse"}});
}

namespace {

// ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
// body: name, then value.
nlohmann::ordered_json input_json(const SecretInput& input) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = input.name;
  o["value"] = input.value;
  return o;
}

BuilderError uninitialized(std::string field) {
  return BuilderError{BuilderError::UninitializedField{std::move(field)}};
}

}  // namespace

// Both visitor branches must return the same type, here ordered_json, or std::visit does not
// compile.
std::string secrets_payload_json(const SecretsPayload& payload) {
  nlohmann::ordered_json doc =
      std::visit(support::overloaded{
                     [](const SecretsPayload::Single& s) { return input_json(s.secret); },
                     [](const SecretsPayload::Multiple& m) {
                       // Starting from an explicit array makes an empty list serialize as [],
                       // where a default-constructed value would give null.
                       auto a = nlohmann::ordered_json::array();
                       for (const auto& s : m.secrets) a.push_back(input_json(s));
                       return a;
                     },
                 },
                 payload.value);
  return support::compact_json(doc);
}

std::string BuilderError::text() const {
  return std::visit(support::overloaded{
                        [](const UninitializedField& f) {
                          return fmt::format("`{}` must be initialized", f.field);
                        },
                        [](const ValidationError& v) { return v.message; },
                    },
                    value);
}

// ---- builders ----

ListSecretsRequestBuilder& ListSecretsRequestBuilder::organization_id(std::string v) {
  organization_id_ = std::move(v);
  return *this;
}
ListSecretsRequestBuilder& ListSecretsRequestBuilder::project_id(std::string v) {
  project_id_ = std::move(v);
  return *this;
}
ListSecretsRequestBuilder& ListSecretsRequestBuilder::next(std::string v) {
  next_ = std::move(v);
  return *this;
}
ListSecretsRequestBuilder& ListSecretsRequestBuilder::prev(std::string v) {
  prev_ = std::move(v);
  return *this;
}
ListSecretsRequestBuilder& ListSecretsRequestBuilder::page_size(std::int32_t v) {
  page_size_ = v;
  return *this;
}
// Required members are checked in a fixed order and only the first one missing is reported. Being
// set is the whole test: an empty string passes here and is refused later, when the path is made.
// The members are copied out, so the builder can be changed and built again.
std::expected<ListSecretsRequest, BuilderError> ListSecretsRequestBuilder::build() const {
  if (!organization_id_) return std::unexpected(uninitialized("organization_id"));
  if (!project_id_) return std::unexpected(uninitialized("project_id"));
  // The values are matched to members by position, so this order must follow the struct's
  // declaration; swapping two strings would still compile.
  return ListSecretsRequest{*organization_id_, *project_id_, next_, prev_, page_size_};
}

UpsertSecretsRequestBuilder& UpsertSecretsRequestBuilder::organization_id(std::string v) {
  organization_id_ = std::move(v);
  return *this;
}
UpsertSecretsRequestBuilder& UpsertSecretsRequestBuilder::project_id(std::string v) {
  project_id_ = std::move(v);
  return *this;
}
UpsertSecretsRequestBuilder& UpsertSecretsRequestBuilder::secrets(SecretsPayload v) {
  secrets_ = std::move(v);
  return *this;
}
std::expected<UpsertSecretsRequest, BuilderError> UpsertSecretsRequestBuilder::build() const {
  if (!organization_id_) return std::unexpected(uninitialized("organization_id"));
  if (!project_id_) return std::unexpected(uninitialized("project_id"));
  if (!secrets_) return std::unexpected(uninitialized("secrets"));
  return UpsertSecretsRequest{*organization_id_, *project_id_, *secrets_};
}

DeleteSecretRequestBuilder& DeleteSecretRequestBuilder::organization_id(std::string v) {
  organization_id_ = std::move(v);
  return *this;
}
DeleteSecretRequestBuilder& DeleteSecretRequestBuilder::project_id(std::string v) {
  project_id_ = std::move(v);
  return *this;
}
DeleteSecretRequestBuilder& DeleteSecretRequestBuilder::secret_id(std::string v) {
  secret_id_ = std::move(v);
  return *this;
}
std::expected<DeleteSecretRequest, BuilderError> DeleteSecretRequestBuilder::build() const {
  if (!organization_id_) return std::unexpected(uninitialized("organization_id"));
  if (!project_id_) return std::unexpected(uninitialized("project_id"));
  if (!secret_id_) return std::unexpected(uninitialized("secret_id"));
  return DeleteSecretRequest{*organization_id_, *project_id_, *secret_id_};
}

// ---- calls ----

std::expected<std::string, SdkError> secrets_path(std::string_view organization_id,
                                                  std::string_view project_id) {
  // Both ids are checked and encoded by project_path, whose error is passed on unchanged.
  auto project = project_path(organization_id, project_id);
  if (!project) return project;
  return *project + "/secrets";
}

std::expected<SecretsList, SdkError> list_secret_page(const CloudClient& client,
                                                      const ListSecretsRequest& request) {
  auto path = secrets_path(request.organization_id, request.project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto builder = new_request(client, "GET", *path);
  // Each test asks whether the optional is set, not what it holds, so a page size of 0 is still
  // sent as pageSize=0.
  if (request.next) builder.query("next", *request.next);
  if (request.prev) builder.query("prev", *request.prev);
  if (request.page_size) builder.query("pageSize", std::to_string(*request.page_size));
  return call_json<SecretsList>(client, std::move(builder));
}

std::expected<UpsertSecretResponse, SdkError> upsert_secrets(const CloudClient& client,
                                                             const UpsertSecretsRequest& request) {
  auto path = secrets_path(request.organization_id, request.project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto builder = new_request(client, "PUT", *path);
  builder.body(secrets_payload_json(request.secrets))
      .header_if_absent("Content-Type", "application/json");
  // The reply has two possible shapes, so it goes through its own decoder instead of the
  // single-record route that call_json takes.
  return call_decoded(client, std::move(builder),
                      [](std::string_view body) { return decode_upsert_secret_response(body); });
}

std::expected<void, SdkError> delete_secret(const CloudClient& client,
                                            const DeleteSecretRequest& request) {
  auto path = secrets_path(request.organization_id, request.project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // The secret id is not covered by secrets_path and needs its own check before it joins the path.
  // Encoding then keeps it to one segment: "a/b" becomes "a%2Fb".
  if (auto ok = check_path_id("secret id", request.secret_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return call_dropping_body(
      client,
      new_request(client, "DELETE",
                  fmt::format("{}/{}", *path, support::encode_path_segment(request.secret_id))));
}

// With replies naming cursors "x", "y" and then none, three requests go out: without next, with
// next=x, with next=y. A failure on any page returns the error alone, and the secrets gathered so
// far are discarded.
std::expected<std::vector<Secret>, ListError> list_all_secrets(const CloudClient& client,
                                                               std::string_view organization_id,
                                                               std::string_view project_id,
                                                               std::int32_t page_size,
                                                               std::size_t max_pages) {
  ListSecretsRequest request{std::string(organization_id), std::string(project_id), std::nullopt,
                             std::nullopt, page_size};
  PageGuard guard("secrets", max_pages);
  std::vector<Secret> all;
  for (;;) {
    auto page = list_secret_page(client, request);
    if (!page) return std::unexpected(std::move(page.error()));
    // Moving the items out leaves page->pagination intact, so the cursor can still be read below.
    for (auto& s : page->items) all.push_back(std::move(s));
    const auto& next = page->pagination.next;
    if (!next || next->empty()) return all;
    // The guard is asked before the cursor is used, so a refusal ends the listing without another
    // request.
    if (auto ok = guard.follow(*next); !ok) return std::unexpected(std::move(ok.error()));
    // The cursor has to be copied: next refers into page, which is destroyed at the end of this
    // pass.
    request.next = *next;
  }
}

}  // namespace qm::sdk::secrets
