#include "sdk/ssh_keys.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sdk/sandbox_records.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk {

using support::json_field;
using support::JsonRecord;

const JsonRecord<ApiSshKey>& json_record(std::type_identity<ApiSshKey>) {
  using R = ApiSshKey;
  static const JsonRecord<R> r{"ApiSshKey",
                               {
                                   json_field("id", &R::id),
                                   json_field("name", &R::name),
                                   json_field("keyType", &R::key_type),
                                   json_field("fingerprint", &R::fingerprint),
                                   json_field("createdAt", &R::created_at),
                                   json_field("lastUsedAt", &R::last_used_at),
                               }};
  return r;
}

std::expected<std::vector<ApiSshKey>, SdkError> list_ssh_keys(const CloudClient& client) {
  auto builder = new_request(client, "GET", kSshKeysPath);
  builder.header("Accept", "application/json");
  auto list = call_json<ListResponse<ApiSshKey>>(client, std::move(builder));
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->items);
}

std::expected<ApiSshKey, SdkError> register_ssh_key(const CloudClient& client,
                                                    std::string_view name,
                                                    std::string_view public_key) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = name;
  body["publicKey"] = public_key;
  auto builder = new_request(client, "POST", kSshKeysPath);
  builder.json(body);
  return call_json<ApiSshKey>(client, std::move(builder));
}

std::expected<void, SdkError> delete_ssh_key(const CloudClient& client, std::string_view id) {
  if (auto ok = check_path_id("ssh key id", id); !ok) return std::unexpected(std::move(ok.error()));
  return call_dropping_body(
      client, new_request(client, "DELETE",
                          fmt::format("{}/{}", kSshKeysPath, support::encode_path_segment(id))));
}

bool holds_private_key_armour(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  constexpr std::string_view kLabel = "PRIVATE KEY";
  // Anywhere in the text, not only at a line start: a pasted key may have lost its breaks.
  for (auto at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    std::string_view rest = text.substr(at + kBegin.size());
    auto close = rest.find(kDashes);
    if (close == std::string_view::npos) return false;
    std::string_view label = rest.substr(0, close);
    if (label.find('\n') == std::string_view::npos && label.ends_with(kLabel)) return true;
  }
  return false;
}

}  // namespace qm::sdk
