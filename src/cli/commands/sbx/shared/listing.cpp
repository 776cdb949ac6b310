/*
 * Turns the pages of a sandbox listing into tab-separated rows and works out the URL of the page
 * that follows. A reply becomes a ListPage either from its raw bytes, through PageDecoder, or from
 * a parsed value, through list_page; both fill the same records and link slots. ListPrinter then
 * renders page after page, keeping its counts and header state between calls, and finish gives the
 * closing line once the last page is done. next_page_url tries the link slots in the order of
 * kCandidates and returns a URL, nothing at the end of the listing, or an error.
 */
#include "cli/commands/sbx/shared/listing.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "cli/table.hpp"
#include "support/json/json.hpp"
#include "support/json/json_cursor.hpp"
#include "support/json/json_reply.hpp"
#include "support/net/url.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx {

namespace {

using support::json_member;

// The paging members in the order they are tried: the holder ("" for the top level) and key.
enum class How { Link, Token, Cursor };
// An entry's index in the table is also its slot in ListPage::links, so the table's order fixes
// both storage and priority.
struct Candidate {
  std::string_view holder;
  std::string_view key;
  How how;
};
// Full links come before tokens and cursors, and nested members before top-level ones. Moving an
// entry changes which member wins when a reply carries several.
constexpr std::array<Candidate, ListPage::kLinks> kCandidates = {{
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

// The candidate of a member of `holder`, or none.
std::optional<std::size_t> candidate_of(std::string_view holder, std::string_view key) {
  // ("paginator", "next") gives 1, while ("", "next") gives none: a top-level "next" is not a
  // paging member.
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    if (kCandidates[k].holder == holder && kCandidates[k].key == key) return k;
  }
  return std::nullopt;
}

// Empties the slots of one holder and leaves the others, so a repeated "pagination" object cannot
// mix with its predecessor while "paginator" keeps its links.
void clear_holder(ListPage& page, std::string_view holder) {
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    if (kCandidates[k].holder == holder) page.links[k].reset();
  }
}

// A missing member keeps the default field, while null, booleans, arrays and objects become Other:
// there, but without a usable value. The string case refers to text inside the JSON value, which
// must outlive the field.
ListField field_of(const nlohmann::json* v) {
  ListField f;
  if (v == nullptr) return f;
  switch (v->type()) {
    case nlohmann::json::value_t::string:
      f.kind = ListField::Kind::String;
      f.string = v->get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      f.kind = ListField::Kind::Unsigned;
      f.u = v->get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      f.kind = ListField::Kind::Signed;
      f.i = v->get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      f.kind = ListField::Kind::Float;
      f.f = v->get<double>();
      break;
    default:
      f.kind = ListField::Kind::Other;
      break;
  }
  return f;
}

// Resets the kinds and leaves old numbers and text in place, so a field's value means something
// only together with its kind.
void clear_resources(ListRecord& r) {
  r.has_resources = false;
  for (ListField* f : {&r.cpus, &r.memory_mb, &r.disk_mb, &r.ephemeral_disk_mb}) {
    f->kind = ListField::Kind::Absent;
  }
}

// An empty object still sets has_resources; a missing member or one of another type leaves it
// false, and the disk cell then shows "-".
void resources_from_json(const nlohmann::json* resources, ListRecord& r) {
  clear_resources(r);
  if (resources == nullptr || !resources->is_object()) return;
  r.has_resources = true;
  r.cpus = field_of(json_member(resources, "cpus"));
  r.memory_mb = field_of(json_member(resources, "memory_mb"));
  r.disk_mb = field_of(json_member(resources, "disk_mb"));
  r.ephemeral_disk_mb = field_of(json_member(resources, "ephemeral_disk_mb"));
}

// Reads the same members as PageDecoder::record. A new column has to be added in both, or the two
// ways of reading a reply will differ.
ListRecord record_from_json(const nlohmann::json& item) {
  ListRecord r;
  r.sandbox_id = field_of(json_member(&item, "sandbox_id"));
  r.id = field_of(json_member(&item, "id"));
  r.name = field_of(json_member(&item, "name"));
  r.status = field_of(json_member(&item, "status"));
  r.image = field_of(json_member(&item, "image"));
  r.created_at = field_of(json_member(&item, "created_at"));
  r.archived_at = field_of(json_member(&item, "archived_at"));
  resources_from_json(json_member(&item, "resources"), r);
  return r;
}

// Keeps a missing list (the default kind) apart from one of the wrong type (Other), because
// ListPrinter::page turns to "items" only when "sandboxes" is absent.
ListItems items_from_json(const nlohmann::json* items) {
  ListItems out;
  if (items == nullptr) return out;
  if (!items->is_array()) {
    out.kind = ListItems::Kind::Other;
    return out;
  }
  out.kind = ListItems::Kind::Array;
  for (const auto& item : *items) out.records.push_back(record_from_json(item));
  out.count = out.records.size();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading a reply straight from its bytes, on the fast cursor (which accepts what the strict
// reader accepts, with the same values): only the members a row shows are kept.

using support::JsonCursor;

// Decodes one body into a page that the caller may reuse for the next. Strings without escapes are
// views into the body, so the body must stay alive as long as the page's records are read. Record
// room and decoded strings are charged against a limit derived from the body's size.
class PageDecoder {
 public:
  PageDecoder(std::string_view body, ListPage& page)
      : body_(body), c_(body), page_(page), limit_(reply_memory_limit(body.size())) {}

  std::expected<void, support::HttpError> decode() {
    page_.decoded.clear();
    // Room kept from an earlier, larger page is given back rather than charged.
    held_ = held(page_);
    // Exactly half is still kept: with a limit of 1000 bytes, 500 held bytes stay and 501 are
    // dropped, which sets the charge back to 0.
    if (held_ > limit_ / 2) {
      page_ = ListPage();
      held_ = 0;
    }
    if (read()) return {};
    // A failed read may have filled some records already; replacing the page keeps a partial
    // listing from reaching the caller.
    page_ = ListPage();
    // A size refusal can happen in well-formed JSON, where the strict reader would have no syntax
    // error to report, so this case builds its own error at the cursor's position.
    if (too_large_) {
      const support::JsonReader at(body_);
      return std::unexpected(support::HttpError{
          support::HttpError::Kind::Decode, "error decoding response body",
          support::as_cause(
              at.error_at(static_cast<std::size_t>(c_.pos() - body_.data()),
                          fmt::format("values would take more than {} bytes of memory", limit_)))});
    }
    // Not JSON: the strict reader gives the error, with its position. The page decoder
    // accepts what it accepts, so it always has one.
    auto reply = support::parse_json_body(body_);
    // The return after this one covers a body that the strict reader takes after all, so that a
    // failed read still ends in an error.
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::unexpected(support::HttpError{support::HttpError::Kind::Decode,
                                              "error decoding response body", nullptr});
  }

 private:
  // Resets kinds and counts but leaves the record vectors at their size, so that their slots can
  // be reused. False means that reading must stop, for bad syntax or for size.
  bool read() {
    page_.sandboxes.kind = ListItems::Kind::Absent;
    page_.sandboxes.count = 0;
    page_.items.kind = ListItems::Kind::Absent;
    page_.items.count = 0;
    for (auto& link : page_.links) link.reset();
    c_.ws();
    // A valid body that is not an object, such as [], succeeds and gives a page without lists or
    // links.
    if (!c_.at('{')) return c_.skip() && c_.finish();
    return c_.members([&](std::string_view key) {
      if (JsonCursor::is(key, "sandboxes")) return items(page_.sandboxes);
      if (JsonCursor::is(key, "items")) return items(page_.items);
      if (JsonCursor::is(key, "pagination") || JsonCursor::is(key, "paginator")) {
        return holder(key);
      }
      return link("", key);
    }) && c_.finish();
  }

 private:
  // Starting again from 0 makes a repeated list replace the earlier one. After a page of 50
  // records, a page of 3 leaves the vector at 50 and count at 3; slots from index 3 on hold old
  // data and must not be read.
  bool items(ListItems& list) {
    list.count = 0;
    if (!c_.at('[')) {
      list.kind = ListItems::Kind::Other;
      return c_.skip();
    }
    list.kind = ListItems::Kind::Array;
    return c_.elements([&] {
      // An old slot is used first, then spare capacity, and grow is asked only when both are used
      // up.
      if (list.count == list.records.size()) {
        if (list.records.size() == list.records.capacity() && !grow(list.records)) return false;
        list.records.emplace_back();
      }
      return record(list.records[list.count++]);
    });
  }

  // Room for more records, charged: while the list moves it holds its old and its new room at
  // once. It doubles where the bound allows, else takes what is left.
  bool grow(std::vector<ListRecord>& records) {
    constexpr std::size_t kSize = sizeof(ListRecord);
    // With a limit worth 100 records and nothing else charged, room goes from 0 to 16, 32 and 64.
    // Then 36 are left, which is not more than 64, so the 65th record is refused.
    const std::size_t room = records.capacity();
    const std::size_t left = limit_ > held_ ? (limit_ - held_) / kSize : 0;
    const std::size_t want = std::min(std::max<std::size_t>(16, 2 * room), left);
    if (want <= room) return refuse();
    records.reserve(want);
    // Charges the capacity actually gained, since reserve may give more than was asked; the old
    // room is freed by now and no longer counts twice.
    held_ += (records.capacity() - room) * kSize;
    return true;
  }

  bool refuse() {
    too_large_ = true;
    return false;
  }

  // The members a row shows: a new column is one more line here.
  bool record(ListRecord& rec) {
    // The slot may hold a record of an earlier page. Without this reset, a sandbox with no name
    // would show the name of the one before.
    for (ListField* f : {&rec.sandbox_id, &rec.id, &rec.name, &rec.status, &rec.image,
                         &rec.created_at, &rec.archived_at}) {
      f->kind = ListField::Kind::Absent;
    }
    clear_resources(rec);
    // An element that is not an object still counts as a record; with its fields absent, it prints
    // as a row with "-" for its ID.
    if (!c_.at('{')) return c_.skip();
    return c_.members([&](std::string_view key) {
      if (JsonCursor::is(key, "sandbox_id")) return field(rec.sandbox_id);
      if (JsonCursor::is(key, "id")) return field(rec.id);
      if (JsonCursor::is(key, "name")) return field(rec.name);
      if (JsonCursor::is(key, "status")) return field(rec.status);
      if (JsonCursor::is(key, "image")) return field(rec.image);
      if (JsonCursor::is(key, "resources")) return resources(rec);
      if (JsonCursor::is(key, "created_at")) return field(rec.created_at);
      if (JsonCursor::is(key, "archived_at")) return field(rec.archived_at);
      return c_.skip();
    });
  }

  bool resources(ListRecord& rec) {
    // Clearing before the type check lets a later "resources": null undo an earlier object, as the
    // last duplicate would win in a parsed value.
    clear_resources(rec);
    if (!c_.at('{')) return c_.skip();
    rec.has_resources = true;
    return c_.members([&](std::string_view key) {
      if (JsonCursor::is(key, "cpus")) return field(rec.cpus);
      if (JsonCursor::is(key, "memory_mb")) return field(rec.memory_mb);
      if (JsonCursor::is(key, "disk_mb")) return field(rec.disk_mb);
      if (JsonCursor::is(key, "ephemeral_disk_mb")) return field(rec.ephemeral_disk_mb);
      return c_.skip();
    });
  }

  bool field(ListField& f) {
    if (c_.at('"')) {
      f.kind = ListField::Kind::String;
      bool is_decoded = false;
      if (!c_.string(f.string, scratch_, is_decoded)) return false;
      // An undecoded string already points into the body and costs nothing extra, so only decoded
      // ones are charged.
      if (!is_decoded) return true;
      // The charge comes before the move, while scratch_ still has its capacity: a capacity of 30
      // adds 31 bytes to the size of the string object, one of 15 adds none.
      held_ += sizeof(std::string) + heap(scratch_);
      if (held_ > limit_) return refuse();
      // The field refers to the string kept in the page, not to scratch_, which the next escaped
      // string overwrites.
      f.string = page_.decoded.emplace_back(std::move(scratch_));
      return true;
    }
    if (c_.at('-') || (c_.pos() != c_.end() && *c_.pos() >= '0' && *c_.pos() <= '9')) {
      auto n = c_.number();
      if (!n) return false;
      switch (n->kind) {
        case support::JsonNumber::Kind::Unsigned:
          f.kind = ListField::Kind::Unsigned;
          f.u = n->u;
          break;
        case support::JsonNumber::Kind::Signed:
          f.kind = ListField::Kind::Signed;
          f.i = n->i;
          break;
        case support::JsonNumber::Kind::Float:
          f.kind = ListField::Kind::Float;
          f.f = n->f;
          break;
      }
      return true;
    }
    // Null, booleans and nested values are checked and dropped, but the field is marked as
    // present.
    f.kind = ListField::Kind::Other;
    return c_.skip();
  }

  // A holder replaces what an earlier one of the same name held.
  bool holder(std::string_view name) {
    // The lambda below uses this literal instead of `name`, so it does not depend on how long the
    // key's text lasts while the nested members are read.
    const std::string_view holder = name == "pagination" ? "pagination" : "paginator";
    // Runs before the type check, so a later "pagination": null also removes the links of an
    // earlier object.
    clear_holder(page_, holder);
    if (!c_.at('{')) return c_.skip();
    return c_.members([&](std::string_view key) { return link(holder, key); });
  }

  bool link(std::string_view holder, std::string_view key) {
    const auto k = candidate_of(holder, key);
    if (!k) return c_.skip();
    auto& slot = page_.links[*k];
    if (!c_.at('"')) {
      // A later duplicate that is not a string erases the earlier link, so the last member decides
      // here too.
      slot.reset();
      return c_.skip();
    }
    std::string_view text;
    bool is_decoded = false;
    if (!c_.string(text, scratch_, is_decoded)) return false;
    slot.emplace(text);
    return true;
  }

  // What a string takes beyond its own slot: nothing within the short-string buffer.
  static std::size_t heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

  // What a page keeps from one reply to the next: its records' room.
  static std::size_t held(const ListPage& page) {
    // Decoded strings are not counted, because decode empties them before it asks for this sum.
    return (page.sandboxes.records.capacity() + page.items.records.capacity()) * sizeof(ListRecord);
  }

  std::string_view body_;
  JsonCursor c_;
  ListPage& page_;
  std::size_t limit_;
  std::size_t held_ = 0;
  bool too_large_ = false;
  std::string scratch_;  // an escaped string, decoded
};

// ---------------------------------------------------------------------------------------------
// Cells.

std::string_view string_or(const ListField& f, std::string_view fallback) {
  return f.is_string() ? f.text() : fallback;
}

bool status_is(const ListRecord& item, std::string_view wanted) {
  // ASCII case is ignored, so "Running" matches "running"; a missing or non-string status matches
  // nothing.
  return item.status.is_string() && support::ascii::iequals(item.status.text(), wanted);
}

std::string_view id_text(const ListRecord& item) {
  // Presence decides, not type: a sandbox_id of 7 shows "-" even where "id" holds a string.
  return string_or(item.sandbox_id.present() ? item.sandbox_id : item.id, "-");
}

std::string_view image_text(const ListRecord& item) {
  return item.image.is_string() && !item.image.text().empty() ? item.image.text() : kDefaultImage;
}

// Rows are built by appending cell after cell: a page holds many rows.

template <typename Integer>
void append_integer(std::string& out, Integer n) {
  // A 64-bit integer needs at most 20 characters, as in -9223372036854775808, so the conversion
  // cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_plain_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    fmt::format_to(std::back_inserter(out), "{}", value);
    return;
  }
  char buf[512];  // the longest fixed form of a double
  // Without a precision, to_chars writes the shortest digits that read back as the same value: 2.0
  // gives "2", 0.5 gives "0.5", and large values get no exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void append_megabytes(std::string& out, const ListField& v) {
  // Whole numbers within the signed 64-bit range are shown, such as "512 MB"; larger ones,
  // fractions and other types give "-".
  if (v.kind == ListField::Kind::Unsigned &&
      v.u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    append_integer(out, v.u);
    out += " MB";
  } else if (v.kind == ListField::Kind::Signed) {
    append_integer(out, v.i);
    out += " MB";
  } else {
    out += '-';
  }
}

void append_cpus(std::string& out, const ListField& v) {
  if (const auto n = v.number()) {
    append_plain_number(out, *n);
  } else {
    out += '-';
  }
}

void append_disk(std::string& out, const ListRecord& r, bool ephemeral_fallback) {
  if (!r.has_resources) {
    out += '-';
  } else if (r.disk_mb.present()) {
    append_megabytes(out, r.disk_mb);
  } else if (ephemeral_fallback) {
    append_megabytes(out, r.ephemeral_disk_mb);
  } else {
    out += '-';
  }
}

// Strings are read as RFC 3339 and numbers through timestamp_from_number; anything else gives no
// time, and the caller passes that on to the cell writer.
std::optional<Timestamp> timestamp_of(const ListField& v) {
  if (v.is_string()) return parse_rfc3339(v.text());
  const auto n = v.number();
  return n ? timestamp_from_number(*n) : std::nullopt;
}

// A row's last cells: CPUs, memory, disk and the creation time (of the archive: the archiving
// time, with the ephemeral disk where no disk is given).
void append_numbers_and_time(std::string& out, const ListRecord& item, bool archived,
                             Timestamp now) {
  append_cpus(out, item.cpus);
  out += '\t';
  append_megabytes(out, item.memory_mb);
  out += '\t';
  append_disk(out, item, archived);
  out += '\t';
  append_relative_instant(out, timestamp_of(archived ? item.archived_at : item.created_at), now);
  out += '\n';
}

}  // namespace

// The page refers to text in `body`, so the caller must keep the body until the page has been
// printed.
std::expected<void, support::HttpError> decode_list_page(std::string_view body, ListPage& page) {
  return PageDecoder(body, page).decode();
}

ListPage list_page(const nlohmann::json& reply) {
  ListPage page;
  page.sandboxes = items_from_json(json_member(&reply, "sandboxes"));
  page.items = items_from_json(json_member(&reply, "items"));
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    const auto& c = kCandidates[k];
    // An empty holder stands for the reply itself, which is how top-level members share this loop
    // with nested ones.
    const nlohmann::json* holder = c.holder.empty() ? &reply : json_member(&reply, c.holder);
    const auto* value = json_member(holder, c.key);
    if (value != nullptr && value->is_string()) page.links[k] = value->get<std::string>();
  }
  return page;
}

std::string plain_number(double value) {
  std::string out;
  append_plain_number(out, value);
  return out;
}

std::string cpus_text(const nlohmann::json* resources) {
  std::string out;
  append_cpus(out, field_of(json_member(resources, "cpus")));
  return out;
}

std::string ListPrinter::page(const ListPage& page) {
  std::string out;
  // "items" is used only when "sandboxes" is missing altogether; a "sandboxes" of null yields no
  // rows even beside a filled "items".
  const ListItems& items =
      page.sandboxes.kind == ListItems::Kind::Absent ? page.items : page.sandboxes;
  if (items.kind != ListItems::Kind::Array) return out;
  // Runs to count, not to the vector's size, since a reused page may have old records behind the
  // current ones.
  for (std::size_t k = 0; k < items.count; ++k) {
    if (filter_.archived) {
      archive_row(items.records[k], out);
    } else {
      live_row(items.records[k], out);
    }
  }
  return out;
}

// Counts the row and returns whether the caller should add cells: in quiet mode the ID line is
// already the whole row, so it returns false.
bool ListPrinter::start_row(const ListRecord& item, std::string_view header, std::string& out) {
  ++shown_;
  if (filter_.quiet) {
    support::append_field(out, id_text(item));
    out += '\n';
    return false;
  }
  // The flag outlives the page, so a listing of several pages gets one header, and one without
  // rows gets none.
  if (!header_done_) {
    out += header;
    header_done_ = true;
  }
  return true;
}

void ListPrinter::live_row(const ListRecord& item, std::string& out) {
  // Terminated sandboxes are taken out before the status filters and counted as hidden, not shown.
  if (!filter_.all && status_is(item, "terminated")) {
    ++hidden_;
    return;
  }
  if (filter_.running && !status_is(item, "running")) return;
  if (filter_.suspended && !status_is(item, "suspended")) return;
  // The header's eight columns must match the four cells of the loop below plus the four from
  // append_numbers_and_time, in the same order.
  if (!start_row(item, "ID\tName\tStatus\tImage\tCPUs\tMemory\tDisk\tCreated At\n", out)) return;
  for (std::string_view cell :
       {id_text(item), string_or(item.name, ""), string_or(item.status, "-"), image_text(item)}) {
    support::append_field(out, cell);
    out += '\t';
  }
  append_numbers_and_time(out, item, false, now_);
}

// The status filters do not apply to archived records, and the row has no status cell, which makes
// seven columns.
void ListPrinter::archive_row(const ListRecord& item, std::string& out) {
  if (!start_row(item, "ID\tName\tImage\tCPUs\tMemory\tDisk\tArchived At\n", out)) return;
  for (std::string_view cell : {id_text(item), string_or(item.name, ""), image_text(item)}) {
    support::append_field(out, cell);
    out += '\t';
  }
  append_numbers_and_time(out, item, true, now_);
}

std::string ListPrinter::finish() const {
  // Quiet output consists of ID lines alone, so that a script can read it without having to drop a
  // summary.
  if (filter_.quiet) return {};
  if (filter_.archived) {
    if (shown_ == 0) return "No archived sandboxes found.\n";
    return fmt::format("{} archived sandbox{}\n", shown_, shown_ == 1 ? "" : "es");
  }
  if (shown_ == 0) return "No sandboxes found.\n";
  std::string_view qualifier = filter_.running ? "running " : filter_.suspended ? "suspended " : "";
  std::string line =
      fmt::format("{} {}{}", shown_, qualifier, shown_ == 1 ? "sandbox" : "sandboxes");
  // Three shown and two hidden give "3 sandboxes, 2 terminated hidden (use --all to show them
  // all)"; under a status filter the note is left out.
  if (!filter_.running && !filter_.suspended && hidden_ > 0)
    line += fmt::format(", {} terminated hidden (use --all to show them all)", hidden_);
  return line + "\n";
}

// Query keys that name a page; a new page's key replaces all of them.
constexpr std::array<std::string_view, 6> kPaging = {"next",       "cursor",     "nextToken",
                                                     "next_token", "nextCursor", "next_cursor"};

std::vector<std::pair<std::string, std::string>> drop_paging_params(
    std::vector<std::pair<std::string, std::string>> pairs) {
  // Removes paging keys in every listed spelling and keeps the other pairs in order: limit=5,
  // cursor=a, nextToken=b leaves limit=5. An old key left behind would compete with the new one.
  std::erase_if(pairs, [](const auto& p) {
    for (auto k : kPaging)
      if (p.first == k) return true;
    return false;
  });
  return pairs;
}

std::expected<std::string, std::string> set_query_param(std::string_view url, std::string_view key,
                                                        std::string_view value) {
  auto parsed = support::parse_url(url);
  if (!parsed) return std::unexpected("sandbox list URL should be absolute and valid");
  // The query is decoded, edited and encoded again, so a token containing "&" or "=" stays one
  // value. Filters such as limit=5 carry over to the next page.
  auto pairs = drop_paging_params(support::form_urldecode(parsed->query.value_or("")));
  pairs.emplace_back(std::string(key), std::string(value));
  parsed->query = support::form_urlencode(pairs);
  return parsed->serialize();
}

std::expected<std::string, std::string> next_link_url(std::string_view current,
                                                      std::string_view link) {
  // Links come in three forms: a full URL is used as given, one starting with "/" is resolved
  // against the current URL, and other text becomes the value of the "next" parameter.
  if (link.starts_with("http://") || link.starts_with("https://")) return std::string(link);
  if (link.starts_with("/")) {
    if (auto base = support::parse_url(current)) {
      std::string text;
      // Checked before the plain path case, since "//" also starts with "/": such a link names its
      // own host and takes just the scheme from the current URL.
      if (link.starts_with("//")) {
        text = base->scheme + ":" + std::string(link);
      } else if (base->host) {
        text = base->scheme + "://" + *base->host;
        // The port is repeated where the current URL has one, so the next request goes to the same
        // server port. The current query is not carried over; the link brings its own.
        if (base->port) text += fmt::format(":{}", *base->port);
        text += link;
      }
      if (auto resolved = support::parse_url(text)) return resolved->serialize();
    }
  }
  return set_query_param(current, "next", link);
}

std::expected<std::optional<std::string>, std::string> next_page_url(std::string_view current,
                                                                     const ListPage& page) {
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    const auto& text = page.links[k];
    // An empty string counts as no link, so a reply with "next_token": "" ends the listing unless
    // a later candidate has text.
    if (!text || text->empty()) continue;
    std::expected<std::string, std::string> next;
    switch (kCandidates[k].how) {
      case How::Link:
        next = next_link_url(current, *text);
        break;
      case How::Token:
        // The query key is the same whichever spelling the reply used: both next_token and
        // nextToken are sent as "nextToken".
        next = set_query_param(current, "nextToken", *text);
        break;
      case How::Cursor:
        next = set_query_param(current, "cursor", *text);
        break;
    }
    // The first candidate with text is final: if its URL cannot be built, the error is returned
    // and later candidates are not tried.
    if (!next) return std::unexpected(std::move(next.error()));
    return std::optional<std::string>(std::move(*next));
  }
  // A success without a value means that there is no further page, which callers must keep apart
  // from an error.
  return std::optional<std::string>();
}

std::expected<std::optional<std::string>, std::string> next_page_url(std::string_view current,
                                                                     const nlohmann::json& reply) {
  return next_page_url(current, list_page(reply));
}

}  // namespace qm::cli::sbx
