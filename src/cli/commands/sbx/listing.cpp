/*
 * Turns sandbox list replies into tab-separated text and works out the URL of the page that
 * follows. ListPrinter makes rows page by page; its counts and header mark carry over between
 * pages, so one printer must serve the whole listing, with finish called after the last page.
 * next_page_url looks for a link or token in a reply and builds the next URL from the current one,
 * or gives an empty optional when there are no more pages. The cell helpers show "-" for values
 * they cannot use, so an odd item still gets a row.
 */
#include "cli/commands/sbx/listing.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/json_reply.hpp"
#include "support/percent.hpp"
#include "support/url.hpp"

namespace qm::cli::sbx {

namespace {

using support::json_member;
using support::string_or;

// Folds only A-Z, whatever the locale, so "Running" equals "running" while bytes outside ASCII
// must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A missing or non-string status matches nothing. Such an item is therefore never hidden as
// terminated, but the running and suspended filters drop it.
bool status_is(const nlohmann::json& item, std::string_view wanted) {
  const auto* s = json_member(&item, "status");
  return s != nullptr && s->is_string() &&
         equals_ascii_nocase(s->get_ref<const std::string&>(), wanted);
}

std::string id_text(const nlohmann::json& item) {
  if (!item.is_object()) return "-";
  const auto* id = json_member(&item, "sandbox_id");
  // `id` is tried only when sandbox_id is not found; a sandbox_id of an unsuitable type does not
  // lead here.
  if (id == nullptr) id = json_member(&item, "id");
  return string_or(id, "-");
}

// A missing, non-string or empty image is shown as kDefaultImage, not as "-".
std::string image_text(const nlohmann::json& item) {
  const auto* image = json_member(&item, "image");
  if (image != nullptr && image->is_string() && !image->get_ref<const std::string&>().empty())
    return image->get<std::string>();
  return std::string(kDefaultImage);
}

std::string megabytes(const nlohmann::json* v) {
  if (v == nullptr) return "-";
  // Tested before is_number_integer, which is also true for unsigned values. Numbers above the
  // signed 64-bit maximum give "-", and so do floating-point ones: 512 prints "512 MB" but 512.0
  // prints "-".
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return "-";
    return fmt::format("{} MB", u);
  }
  if (v->is_number_integer()) return fmt::format("{} MB", v->get<std::int64_t>());
  return "-";
}

}  // namespace

std::string plain_number(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // Fixed notation of very large or very small doubles runs to over 300 characters, which 512
  // still holds, so the result of to_chars needs no error check. It writes no terminating null;
  // r.ptr marks the end.
  std::array<char, 512> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string cpus_text(const nlohmann::json* resources) {
  const auto* cpus = json_member(resources, "cpus");
  if (cpus == nullptr || !cpus->is_number()) return "-";
  return plain_number(cpus->get<double>());
}

std::string memory_text(const nlohmann::json* resources) {
  return megabytes(json_member(resources, "memory_mb"));
}

std::string disk_text(const nlohmann::json* resources, bool ephemeral_fallback) {
  if (resources == nullptr || !resources->is_object()) return "-";
  // Once disk_mb is found it decides the cell, even if its value is unusable and gives "-". The
  // ephemeral size is looked at only when disk_mb is not found, and only for archive rows.
  if (const auto* disk = json_member(resources, "disk_mb"); disk != nullptr) return megabytes(disk);
  if (ephemeral_fallback) return megabytes(json_member(resources, "ephemeral_disk_mb"));
  return "-";
}

// `items` stands in only when `key` is not found; a `key` that holds something other than an array
// gives null. The pointer refers into `reply` and is valid only as long as that is.
const nlohmann::json* list_items(const nlohmann::json& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  const auto* items = json_member(&reply, key);
  if (items == nullptr) items = json_member(&reply, "items");
  return items != nullptr && items->is_array() ? items : nullptr;
}

// A reply without a list adds no text and leaves the counts alone. An item that is filtered out
// adds an empty string.
std::string ListPrinter::page(const nlohmann::json& reply) {
  std::string out;
  const auto* items = list_items(reply, "sandboxes");
  if (items == nullptr) return out;
  for (const auto& item : *items) out += filter_.archived ? archive_row(item) : live_row(item);
  return out;
}

std::string ListPrinter::live_row(const nlohmann::json& item) {
  // Checked before the other filters, so terminated items are counted as hidden even under running
  // or suspended; finish leaves the count out in those cases.
  if (!filter_.all && status_is(item, "terminated")) {
    ++hidden_;
    return {};
  }
  if (filter_.running && !status_is(item, "running")) return {};
  if (filter_.suspended && !status_is(item, "suspended")) return {};
  ++shown_;
  // Returns ahead of the header, so quiet output is nothing but ids, one to a line.
  if (filter_.quiet) return id_text(item) + "\n";
  std::string out;
  // The header comes with the first row that is shown, so a listing with no matches prints none,
  // and later pages do not repeat it.
  if (!header_done_) {
    out = "ID\tName\tStatus\tImage\tCPUs\tMemory\tDisk\tCreated At\n";
    header_done_ = true;
  }
  const auto* resources = json_member(&item, "resources");
  out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", id_text(item),
                     string_or(json_member(&item, "name"), ""),
                     string_or(json_member(&item, "status"), "-"), image_text(item),
                     cpus_text(resources), memory_text(resources), disk_text(resources, false),
                     format_relative_time_at(json_member(&item, "created_at"), now_));
  return out;
}

// Archived items are not filtered by status, so each one is shown and counted. Their disk cell may
// fall back to the ephemeral size.
std::string ListPrinter::archive_row(const nlohmann::json& item) {
  ++shown_;
  if (filter_.quiet) return id_text(item) + "\n";
  std::string out;
  if (!header_done_) {
    out = "ID\tName\tImage\tCPUs\tMemory\tDisk\tArchived At\n";
    header_done_ = true;
  }
  const auto* resources = json_member(&item, "resources");
  out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", id_text(item),
                     string_or(json_member(&item, "name"), ""), image_text(item),
                     cpus_text(resources), memory_text(resources), disk_text(resources, true),
                     format_relative_time_at(json_member(&item, "archived_at"), now_));
  return out;
}

// Makes the closing line from the totals of all pages: 3 shown and 2 hidden without a filter give
// "3 sandboxes, 2 terminated hidden (use --all to show them all)". Quiet output gets no such line,
// which keeps it to bare ids.
std::string ListPrinter::finish() const {
  if (filter_.quiet) return {};
  if (filter_.archived) {
    if (shown_ == 0) return "No archived sandboxes found.\n";
    return fmt::format("{} archived sandbox{}\n", shown_, shown_ == 1 ? "" : "es");
  }
  if (shown_ == 0) return "No sandboxes found.\n";
  std::string_view qualifier = filter_.running ? "running " : filter_.suspended ? "suspended " : "";
  std::string line =
      fmt::format("{} {}{}", shown_, qualifier, shown_ == 1 ? "sandbox" : "sandboxes");
  if (!filter_.running && !filter_.suspended && hidden_ > 0)
    line += fmt::format(", {} terminated hidden (use --all to show them all)", hidden_);
  return line + "\n";
}

// Query keys that name a page; a new page's key replaces all of them.
constexpr std::array<std::string_view, 6> kPaging = {"next",       "cursor",     "nextToken",
                                                     "next_token", "nextCursor", "next_cursor"};

// Removes repeated paging keys as well and keeps the other pairs in order, so filters such as a
// limit carry over to the next page.
std::vector<std::pair<std::string, std::string>> drop_paging_params(
    std::vector<std::pair<std::string, std::string>> pairs) {
  std::erase_if(pairs, [](const auto& p) {
    for (auto k : kPaging)
      if (p.first == k) return true;
    return false;
  });
  return pairs;
}

// Old paging keys go before the new one is added, or the request would name two pages at once. For
// example "?limit=5&cursor=a" with nextToken set to b becomes "?limit=5&nextToken=b". The value is
// form-encoded here, so callers pass it raw.
std::expected<std::string, std::string> set_query_param(std::string_view url, std::string_view key,
                                                        std::string_view value) {
  auto parsed = support::parse_url(url);
  if (!parsed) return std::unexpected("sandbox list URL should be absolute and valid");
  auto pairs = drop_paging_params(support::form_urldecode(parsed->query.value_or("")));
  pairs.emplace_back(std::string(key), std::string(value));
  parsed->query = support::form_urlencode(pairs);
  return parsed->serialize();
}

std::expected<std::string, std::string> next_link_url(std::string_view current,
                                                      std::string_view link) {
  if (link.starts_with("http://") || link.starts_with("https://")) return std::string(link);
  if (link.starts_with("/")) {
    if (auto base = support::parse_url(current)) {
      std::string text;
      // This test must come before the single-slash case, because such a link brings its own host.
      if (link.starts_with("//")) {
        text = base->scheme + ":" + std::string(link);
      } else if (base->host) {
        text = base->scheme + "://" + *base->host;
        if (base->port) text += fmt::format(":{}", *base->port);
        text += link;
      }
      if (auto resolved = support::parse_url(text)) return resolved->serialize();
    }
  }
  // Also reached when a link with a leading slash could not be resolved.
  return set_query_param(current, "next", link);
}

// Returns an empty optional when no candidate holds a non-empty string, which marks the last page;
// an error means a page was named but its URL could not be built.
std::expected<std::optional<std::string>, std::string> next_page_url(std::string_view current,
                                                                     const nlohmann::json& reply) {
  enum class How { Link, Token, Cursor };
  struct Candidate {
    std::string_view holder;  // "" for the top level
    std::string_view key;
    How how;
  };
  // The order is the priority, and the first usable entry wins: links, then the tokens and cursors
  // in pagination, then those in paginator, then the top level. With both pagination.next and a
  // top-level next_cursor, the link is followed.
  static constexpr std::array<Candidate, 14> kCandidates = {{
      {"pagination", "next", How::Link},
      {"paginator", "next", How::Link},
      {"pagination", "next_token", How::Token},
      {"pagination", "nextToken", How::Token},
      {"pagination", "next_cursor", How::Cursor},
      {"pagination", "nextCursor", How::Cursor},
      {"paginator", "next_token", How::Token},
      {"paginator", "nextToken", How::Token},
      {"paginator", "next_cursor", How::Cursor},
      {"paginator", "nextCursor", How::Cursor},
      {"", "next_cursor", How::Cursor},
      {"", "nextCursor", How::Cursor},
      {"", "next_token", How::Token},
      {"", "nextToken", How::Token},
  }};
  for (const auto& c : kCandidates) {
    const nlohmann::json* holder = c.holder.empty() ? &reply : json_member(&reply, c.holder);
    const auto* value = json_member(holder, c.key);
    // Null, numeric and empty values count as absent, so a reply may carry an empty token and
    // still have a later candidate used.
    if (value == nullptr || !value->is_string()) continue;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) continue;
    std::expected<std::string, std::string> next;
    // The spelling in the reply does not decide the query key: next_token and nextToken are both
    // sent as `nextToken`, and both cursor forms as `cursor`.
    switch (c.how) {
      case How::Link:
        next = next_link_url(current, text);
        break;
      case How::Token:
        next = set_query_param(current, "nextToken", text);
        break;
      case How::Cursor:
        next = set_query_param(current, "cursor", text);
        break;
    }
    // A failure ends the search instead of trying the next candidate.
    if (!next) return std::unexpected(std::move(next.error()));
    return std::optional<std::string>(std::move(*next));
  }
  return std::optional<std::string>();
}

}  // namespace qm::cli::sbx
