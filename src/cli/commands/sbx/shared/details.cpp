/*
 * Renders a sandbox's JSON record for reading, either as labelled lines or as an SSH config block.
 * The details text looks up each member, falls back to a dash, an empty value or a default when it
 * is unusable, and passes the result through `line`, which escapes it. The SSH block takes a
 * stricter way: a value goes in only if it is a single plain word, since the block is meant to be
 * read by another program. The current time is a parameter, so the relative times depend on the
 * caller's clock.
 */
#include "cli/commands/sbx/shared/details.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "cli/commands/sbx/shared/common.hpp"
#include "cli/commands/sbx/shared/listing.hpp"
#include "cli/defaults.hpp"
#include "support/json/json_reply.hpp"
#include "support/net/url.hpp"
#include "support/text/ascii.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

namespace {

using support::json_member;
using support::string_or;

// The member under the first of two names that is present.
const nlohmann::json* either(const nlohmann::json& record, std::string_view first,
                             std::string_view second) {
  if (const auto* v = json_member(&record, first)) return v;
  return json_member(&record, second);
}

// Gives a value only for whole numbers that fit a signed 64-bit integer; strings, fractions and a
// null pointer give nothing.
std::optional<std::int64_t> int64_of(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  // The JSON library counts unsigned numbers as integers too, so they are handled first. Otherwise
  // 9223372036854775808, one above the signed maximum, would turn negative instead of being
  // refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::string mb_or_dash(const nlohmann::json* v) {
  auto n = int64_of(v);
  return n ? fmt::format("{} MB", *n) : "-";
}

std::string joined_strings(const nlohmann::json* v, std::string_view sep) {
  const auto items = support::string_items(v);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string ports_text(const nlohmann::json& record) {
  const nlohmann::json* ports = json_member(&record, "exposed_ports");
  if (ports == nullptr) ports = json_member(&record, "exposedPorts");
  std::string out;
  if (ports == nullptr || !ports->is_array()) return out;
  // A flag, not the index, decides on the separator, because entries may be skipped: [-1, 80, "x",
  // 443] gives "80, 443" with no stray comma.
  bool first = true;
  for (const auto& e : *ports) {
    auto n = int64_of(&e);
    if (!n || *n < 0) continue;
    if (!first) out += ", ";
    out += std::to_string(*n);
    first = false;
  }
  return out;
}

// A missing or null time leaves the value empty and does not reach the formatter, unlike the
// "Created" line, which passes whatever it finds.
std::string time_or_empty(const nlohmann::json* v, Timestamp now) {
  if (v == nullptr || v->is_null()) return {};
  return format_relative_time_at(v, now);
}

// The label and its colon are padded together to 17 columns, so "Proxy auth:" with its 11
// characters is followed by 6 spaces. The details text adds its lines through here, so escaping in
// this one place covers their values.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{:<17}{}\n", fmt::format("{}:", label), support::escape_field(value));
}

}  // namespace

std::string sandbox_details_text(const nlohmann::json& record, bool archived, Timestamp now) {
  std::string out;
  const nlohmann::json* id = json_member(&record, "sandbox_id");
  if (id == nullptr) id = json_member(&record, "id");
  line(out, "ID", string_or(id, "-"));
  line(out, "Name", string_or(json_member(&record, "name"), ""));
  line(out, "Namespace", string_or(json_member(&record, "namespace"), "-"));
  std::string status = string_or(json_member(&record, "status"), "-");
  line(out, "Status", status);
  // A missing, non-string or empty image is shown as the default image.
  const auto* image = json_member(&record, "image");
  line(out, "Image",
       image != nullptr && image->is_string() && !image->get_ref<const std::string&>().empty()
           ? image->get<std::string>()
           : std::string(kDefaultImage));
  const auto* resources = json_member(&record, "resources");
  line(out, "CPUs", cpus_text(resources));
  line(out, "Memory", mb_or_dash(json_member(resources, "memory_mb")));
  // `disk_mb` is preferred, and `ephemeral_disk_mb` is read only when it is absent.
  const auto* disk = json_member(resources, "disk_mb");
  line(out, "Disk",
       mb_or_dash(disk != nullptr ? disk : json_member(resources, "ephemeral_disk_mb")));
  // Only a JSON true under the name found shows "unauthenticated"; a missing member or another
  // type shows "required".
  const auto* open =
      either(record, "allow_unauthenticated_access", "allow_unauthenticated_proxy_access");
  line(out, "Proxy auth",
       open != nullptr && open->is_boolean() && open->get<bool>() ? "unauthenticated" : "required");
  // The default leans the other way here: only an explicit false shows "blocked", and a missing
  // network section shows "allowed".
  const auto* internet = json_member(json_member(&record, "network"), "allow_internet_access");
  line(out, "Internet",
       internet != nullptr && internet->is_boolean() && !internet->get<bool>() ? "blocked"
                                                                               : "allowed");
  line(out, "Created", format_relative_time_at(json_member(&record, "created_at"), now));
  // A timeout that is absent or not a whole number leaves the value empty, where memory and disk
  // would show a dash.
  auto timeout = int64_of(json_member(&record, "timeout_secs"));
  line(out, "Timeout", timeout ? fmt::format("{}s", *timeout) : "");
  line(out, "URL", string_or(either(record, "sandbox_url", "sandboxUrl"), ""));
  line(out, "Entrypoint", joined_strings(json_member(&record, "entrypoint"), " "));
  line(out, "Ports", ports_text(record));
  const auto* network = json_member(&record, "network");
  line(out, "Allow out", joined_strings(json_member(network, "allow_out"), ", "));
  line(out, "Deny out", joined_strings(json_member(network, "deny_out"), ", "));
  // The comparison ignores letter case, so "Terminated" also brings the three extra lines; for
  // other statuses they are left out, not shown empty.
  if (support::ascii::iequals(status, "terminated")) {
    line(out, "Terminated", time_or_empty(json_member(&record, "terminated_at"), now));
    line(out, "Reason", string_or(json_member(&record, "termination_reason"), ""));
    line(out, "Outcome", string_or(json_member(&record, "outcome"), ""));
  }
  // Depends on the caller's flag alone, whatever status the record gives.
  if (archived) line(out, "Archived", time_or_empty(json_member(&record, "archived_at"), now));
  return out;
}

// Compares with ASCII ranges, so the locale has no say and bytes of non-ASCII letters are refused.
// Spaces, line breaks and the empty text fail as well.
bool ssh_config_word(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string ssh_config_text(const nlohmann::json& record) {
  const nlohmann::json* id = json_member(&record, "sandbox_id");
  if (id == nullptr) id = json_member(&record, "id");
  const bool usable =
      id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty();
  const std::string sandbox_id = usable ? id->get<std::string>() : std::string("-");
  // A space or line break in the ID would split the value or start a new directive, so the whole
  // block is replaced by a message.
  if (!ssh_config_word(sandbox_id)) {
    return "SSH Config: left out, as the sandbox ID holds characters other than letters, "
           "digits, '.', '_' and '-', which an SSH config would not read as one word\n";
  }
  // The name only improves the alias and is not required. " web-1 " is trimmed and gives "Host
  // qm-web-1", while "my box" is not one word and leaves the ID in place.
  std::string alias = sandbox_id;
  if (const auto* name = json_member(&record, "name"); name != nullptr && name->is_string()) {
    auto trimmed = trim_unicode_space(name->get_ref<const std::string&>());
    if (ssh_config_word(trimmed)) alias = std::string(trimmed);
  }
  auto hosted = support::parse_url(kHostedSandboxBase);
  std::string host = hosted && hosted->host ? *hosted->host : std::string(kHostedSandboxBase);
  // A fixed value; checked all the same, so that no value of the block goes unchecked.
  if (!ssh_config_word(host)) return "SSH Config: left out, as the host name is not one word\n";
  // HostName is the same for every sandbox, so User carries the sandbox ID, even when the alias
  // comes from the name.
  return fmt::format(
      "SSH Config:\n"
      "Host qm-{}\n"
      "    HostName {}\n"
      "    User {}\n"
      "    # Set this to the private key whose public key you registered with `qm sbx ssh keys "
      "add`\n"
      "    IdentityFile ~/.ssh/id_ed25519_quillmarsh\n"
      "    IdentitiesOnly yes\n"
      "    ServerAliveInterval 30\n"
      "    ServerAliveCountMax 3\n",
      alias, host, sandbox_id);
}

}  // namespace qm::cli::sbx
