/*
 * Keeps PTY session tokens in a local cache folder and turns the proxy's session listings into
 * PtySessionEntry values. A listing is parsed first; exchange_pty_tokens then stores the tokens it
 * carries and looks up the missing ones in the cache. Saving, reading and forgetting meet only
 * through pty_token_cache_key, so they need the same context and sandbox ID. Writes are followed
 * by a pruning that spares what the run has just written. Without a cache folder the store does
 * nothing.
 */
#include "cli/commands/sbx/session/pty_tokens.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>

#include "cli/cache.hpp"
#include "cli/defaults.hpp"
#include "cli/table.hpp"
#include "support/fs/read_file.hpp"
#include "support/json/json_write.hpp"
#include "support/text/percent.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kCacheName = "pty_tokens";

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Writes one entry; its file name, or none when nothing was written.
std::optional<std::string> store_token(const CliContext& context, const std::filesystem::path& dir,
                                       std::string_view sandbox_id, std::string_view session_id,
                                       std::string_view token) {
  // No token is kept for a session that no command can address.
  if (!support::path_segment(session_id)) return std::nullopt;
  const auto key = pty_token_cache_key(context, sandbox_id, session_id);
  cache_write(dir, key, token);
  return cache_entry_path(dir, key).filename().string();
}

// An entry's file name: 64 lower-case hexadecimal digits and ".txt".
bool is_entry_name(std::string_view name) {
  // 68 is the 64 digits plus the four characters of ".txt". Files with other names are neither
  // counted nor deleted by the pruning.
  if (name.size() != 68 || !name.ends_with(".txt")) return false;
  return std::ranges::all_of(
      name.substr(0, 64), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The most entries one pruning looks at: a folder that somehow holds more is thinned over
// several runs rather than listed whole into memory.
constexpr std::size_t kPruneScan = 16 * kPtyTokenCacheEntries;

// Removes the entries written longest ago until at most kPtyTokenCacheEntries are left; those
// named in `keep` (written by this run) stay.
void prune_tokens(const std::filesystem::path& dir, const std::set<std::string>& keep) {
  // The stat and unlink calls below go through this descriptor, so they act on the folder that was
  // listed even if its path changes meanwhile.
  auto dir_fd = support::open_directory(dir, {.follow_links = false});
  if (!dir_fd) return;
  // fdopendir takes over the descriptor it gets, and closedir closes it. The duplicate leaves
  // dir_fd open for fstatat and unlinkat.
  const int listing_fd = ::dup(dir_fd->get());
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  struct Entry {
    struct timespec written;
    std::string name;
  };
  std::vector<Entry> others;
  // Counts the names in `keep` too, since they take up room under the cap.
  std::size_t total = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (!is_entry_name(name)) continue;
    if (++total > kPruneScan) break;
    if (keep.contains(std::string(name))) continue;
    struct stat st {};
    // A link is judged by its own time, not its target's; an entry that vanished since it was
    // listed is passed over.
    if (::fstatat(dir_fd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    others.push_back({st.st_mtim, std::string(name)});
  }
  if (total <= kPtyTokenCacheEntries) return;
  std::ranges::sort(others, [](const Entry& a, const Entry& b) {
    return std::tie(a.written.tv_sec, a.written.tv_nsec, a.name) <
           std::tie(b.written.tv_sec, b.written.tv_nsec, b.name);
  });
  // With three entries over the cap, the three oldest go. If `keep` leaves only two candidates,
  // those two go and the folder stays one over.
  const std::size_t excess = std::min(total - kPtyTokenCacheEntries, others.size());
  for (std::size_t i = 0; i < excess; ++i) ::unlinkat(dir_fd->get(), others[i].name.c_str(), 0);
}

// The first present member of `names`, even when its value renders as nothing.
const nlohmann::json* first_member(const nlohmann::json& object,
                                   std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto it = object.find(std::string(name));
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// The first spelling present decides alone: a null "session_id" gives none even if "sessionId" has
// text.
std::optional<std::string> field(const nlohmann::json& object,
                                 std::initializer_list<std::string_view> names) {
  const auto* member = first_member(object, names);
  if (member == nullptr) return std::nullopt;
  return json_scalar_text(*member);
}

// Null and blank elements are dropped, so ["-l", "", 5] gives "-l 5". A member that is no array or
// yields no text is passed over for the next name.
std::optional<std::string> joined_arguments(const nlohmann::json& object) {
  for (const char* name : {"args", "argv"}) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_array()) continue;
    std::vector<std::string> parts;
    for (const auto& element : *it)
      if (auto text = json_scalar_text(element)) parts.push_back(std::move(*text));
    if (parts.empty()) continue;
    return fmt::format("{}", fmt::join(parts, " "));
  }
  return std::nullopt;
}

std::expected<PtySessionEntry, CliError> parse_entry(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(CliError::other("unexpected PTY session entry shape"));
  PtySessionEntry entry;
  auto id = field(value, {"session_id", "sessionId"});
  if (!id) return std::unexpected(CliError::other("PTY session entry is missing session_id"));
  entry.session_id = std::move(*id);
  auto command = field(value, {"command", "cmd"});
  auto args = joined_arguments(value);
  // "bash" with ["-l"] becomes "bash -l"; with only one of the two present, that one is the
  // command.
  if (command && args) {
    entry.command = *command + " " + *args;
  } else if (command) {
    entry.command = std::move(command);
  } else {
    entry.command = std::move(args);
  }
  entry.status = field(value, {"status", "state"});
  entry.clients = field(value, {"client_count", "clientCount", "clients", "attached_clients"});
  entry.created = field(value, {"created_at", "createdAt", "started_at", "startedAt"});
  entry.token = field(value, {"token", "pty_token", "ptyToken", "attach_token", "attachToken"});
  return entry;
}

}  // namespace

std::string pty_token_cache_key(const CliContext& context, std::string_view sandbox_id,
                                std::string_view session_id) {
  // A missing organization or project leaves an empty slot, as in "url|||sb|s1", so a project
  // cannot be taken for an organization.
  return fmt::format("{}|{}|{}|{}|{}", context.api_url, context.organization.value_or(""),
                     context.project.value_or(""), sandbox_id, session_id);
}

void save_pty_token(const CliContext& context, std::string_view sandbox_id,
                    std::string_view session_id, std::string_view token) {
  const auto dir = cache_dir(kCacheName, context.env);
  if (!dir) return;
  if (auto name = store_token(context, *dir, sandbox_id, session_id, token))
    prune_tokens(*dir, {std::move(*name)});
}

std::optional<std::string> read_pty_token(const CliContext& context, std::string_view sandbox_id,
                                          std::string_view session_id) {
  const auto dir = cache_dir(kCacheName, context.env);
  if (!dir) return std::nullopt;
  return cache_read(*dir, pty_token_cache_key(context, sandbox_id, session_id),
                    kPtyTokenEntryLimit);
}

void forget_pty_token(const CliContext& context, std::string_view sandbox_id,
                      std::string_view session_id) {
  const auto dir = cache_dir(kCacheName, context.env);
  if (!dir) return;
  // Removal is best effort: a missing file or a failed delete is not reported.
  std::error_code ignored;
  std::filesystem::remove(
      cache_entry_path(*dir, pty_token_cache_key(context, sandbox_id, session_id)), ignored);
}

void exchange_pty_tokens(const CliContext& context, std::string_view sandbox_id,
                         std::vector<PtySessionEntry>& entries) {
  const auto found = cache_dir(kCacheName, context.env);
  if (!found) return;
  const auto& dir = *found;
  std::set<std::string> written;
  for (auto& e : entries) {
    if (e.token) {
      // Pruning spares the names in `written`, so storing more than the cap would leave the folder
      // over it. The entry still keeps its token for the listing.
      if (written.size() >= kPtyTokenCacheEntries) continue;
      if (auto name = store_token(context, dir, sandbox_id, e.session_id, *e.token))
        written.insert(std::move(*name));
    } else if (auto cached = cache_read(dir, pty_token_cache_key(context, sandbox_id, e.session_id),
                                        kPtyTokenEntryLimit)) {
      e.token = std::move(*cached);
    }
  }
  // Pruning waits until the loop ends, because it could otherwise delete an old token that a later
  // entry still has to read.
  if (!written.empty()) prune_tokens(dir, written);
}

std::optional<std::string> json_scalar_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return std::nullopt;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string: {
      auto text = std::string(support::trim_white_space(value.get_ref<const std::string&>()));
      if (text.empty()) return std::nullopt;
      return text;
    }
    default:
      // Numbers land here too: a client count of 3 becomes "3".
      return support::compact_json(value);
  }
}

// The limit is divided rather than the entry count multiplied, so the size check cannot overflow:
// a limit worth ten and a half entries admits ten and refuses eleven.
std::expected<std::vector<PtySessionEntry>, CliError> parse_pty_session_listing(
    const nlohmann::json& reply, std::size_t limit) {
  const nlohmann::json* items = nullptr;
  // Declared out here because `items` may point to it until the loop at the end.
  nlohmann::json single;
  if (reply.is_array()) {
    items = &reply;
  } else if (reply.is_object()) {
    // As in field, only the first name present counts: a null "sessions" fails the listing and
    // "items" is not tried.
    if (const auto* member =
            first_member(reply, {"sessions", "items", "pty_sessions", "ptySessions"})) {
      if (!member->is_array())
        return std::unexpected(
            CliError::other("unexpected PTY session listing shape: expected an array"));
      items = member;
    } else if (reply.contains("session_id") || reply.contains("sessionId")) {
      single = nlohmann::json::array({reply});
      items = &single;
    } else {
      return std::unexpected(CliError::other("unexpected PTY session listing response shape"));
    }
  } else {
    return std::unexpected(CliError::other("unexpected PTY session listing response type"));
  }
  // An entry holds far more than a reply of tiny sessions does: refused before it is made.
  if (items->size() > limit / kLeastPtyEntryBytes)
    return std::unexpected(rows_too_large("failed to list PTY sessions", limit));
  std::vector<PtySessionEntry> out;
  // Reserved only after the size check, so the limit also bounds this allocation.
  out.reserve(items->size());
  for (const auto& value : *items) {
    // One bad entry fails the whole listing; no partial list is returned.
    auto entry = parse_entry(value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace qm::cli
