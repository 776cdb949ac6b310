#pragma once

// The signed-in user's SSH public keys: list, register, remove.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "support/json/json_decode.hpp"

namespace qm::sdk {

inline constexpr std::string_view kSshKeysPath = "/platform/v1/users/me/ssh-keys";

struct ApiSshKey {
  std::string id;  // "ssh_key_..."
  std::string name;
  std::string key_type;                     // "keyType"
  std::string fingerprint;                  // computed by the service
  std::string created_at;                   // "createdAt", shown as received
  std::optional<std::string> last_used_at;  // "lastUsedAt"; absent or null: never used
  bool operator==(const ApiSshKey&) const = default;
};
const support::JsonRecord<ApiSshKey>& json_record(std::type_identity<ApiSshKey>);

[[nodiscard]] std::expected<std::vector<ApiSshKey>, SdkError> list_ssh_keys(
    const CloudClient& client);
// POST {"name","publicKey"}; the reply is the registered key.
[[nodiscard]] std::expected<ApiSshKey, SdkError> register_ssh_key(const CloudClient& client,
                                                                  std::string_view name,
                                                                  std::string_view public_key);
// The id goes into the path as one encoded segment; "", "." and ".." are refused.
[[nodiscard]] std::expected<void, SdkError> delete_ssh_key(const CloudClient& client,
                                                           std::string_view id);

// True when the text holds a line of the form "-----BEGIN ... PRIVATE KEY-----": a private
// key given where its public half belongs.
bool holds_private_key_armour(std::string_view text);

}  // namespace qm::sdk
