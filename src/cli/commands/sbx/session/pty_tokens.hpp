#pragma once

// The local store of PTY session tokens ("pty_tokens" in the local text cache), and the
// reading of the proxy's session listings.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

// "{api url}|{organization}|{project}|{sandbox id}|{session id}", empty parts kept.
std::string pty_token_cache_key(const CliContext& context, std::string_view sandbox_id,
                                std::string_view session_id);

// Remembers a session's token. Failures are not reported; without a known home directory
// nothing is stored (a token never lands in the working directory). At most
// kPtyTokenCacheEntries entries are kept: the ones written longest ago go first.
void save_pty_token(const CliContext& context, std::string_view sandbox_id,
                    std::string_view session_id, std::string_view token);
// The token remembered for a session; none when the entry is missing, or not this user's own
// regular file.
std::optional<std::string> read_pty_token(const CliContext& context, std::string_view sandbox_id,
                                          std::string_view session_id);
void forget_pty_token(const CliContext& context, std::string_view sandbox_id,
                      std::string_view session_id);

// The text of a scalar JSON value (strings trimmed; blank counts as nothing); arrays and
// objects as compact JSON.
std::optional<std::string> json_scalar_text(const nlohmann::json& value);

struct PtySessionEntry {
  std::string session_id;
  std::optional<std::string> command;
  std::optional<std::string> status;
  std::optional<std::string> clients;
  std::optional<std::string> created;
  std::optional<std::string> token;
  bool operator==(const PtySessionEntry&) const = default;
};

// What an entry and the reply's value it is read from hold at least: that value is an object
// with one member or more (a tree node each).
inline constexpr std::size_t kLeastPtyEntryBytes =
    sizeof(PtySessionEntry) + sizeof(nlohmann::json) + sizeof(nlohmann::json::object_t) +
    sizeof(nlohmann::json::object_t::value_type) + 4 * sizeof(void*);

// The entries of a listing reply of any accepted shape, in order. They are charged, beside the
// reply's values they come from (`kLeastPtyEntryBytes` each), against `limit`, what the reply
// may make qm hold: past it, `rows_too_large` as "failed to list PTY sessions".
[[nodiscard]] std::expected<std::vector<PtySessionEntry>, CliError> parse_pty_session_listing(
    const nlohmann::json& reply, std::size_t limit);

// The tokens of a listing, entry by entry in order: one that the entry carries is remembered
// (for the first kPtyTokenCacheEntries such entries only, so a long listing costs a bounded
// number of writes), one it lacks is filled in from the cache.
void exchange_pty_tokens(const CliContext& context, std::string_view sandbox_id,
                         std::vector<PtySessionEntry>& entries);

}  // namespace qm::cli
