#pragma once

// The pure parts of `qm sbx ls`: the cells of a sandbox row, the rows and closing line of
// the live list and of the archive, and the paging rules that find the next page's URL in
// whatever scheme a list reply uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/sbx/shared/values.hpp"
#include "support/net/http_error.hpp"

namespace qm::cli::sbx {

inline constexpr std::size_t kMaxListPages = 10000;
inline constexpr std::string_view kDefaultImage = "quillmarsh/ubuntu-minimal";

// One member of a list record as a row reads it: absent, a string, a number of one of the
// reader's three kinds, or any other value (null, a boolean, an array, an object).
struct ListField {
  enum class Kind : std::uint8_t { Absent, String, Unsigned, Signed, Float, Other };
  Kind kind = Kind::Absent;
  // A String's text: a view of the body it was read from, of the page's decoded texts (where
  // it had escapes), or of a parsed reply.
  std::string_view string;
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double f;
  };

  std::string_view text() const { return string; }
  bool present() const { return kind != Kind::Absent; }
  bool is_string() const { return kind == Kind::String; }
  // A number of any kind as a double, as an untyped value gives it.
  std::optional<double> number() const {
    switch (kind) {
      case Kind::Unsigned:
        return static_cast<double>(u);
      case Kind::Signed:
        return static_cast<double>(i);
      case Kind::Float:
        return f;
      default:
        return std::nullopt;
    }
  }
};

// The members of one sandbox record that the rows show; an item that is not an object has
// them all absent.
struct ListRecord {
  ListField sandbox_id, id, name, status, image, created_at, archived_at;
  bool has_resources = false;  // "resources" is an object
  ListField cpus, memory_mb, disk_mb, ephemeral_disk_mb;
};

// The records of one list member ("sandboxes" or "items").
struct ListItems {
  enum class Kind : std::uint8_t { Absent, Array, Other };
  Kind kind = Kind::Absent;
  std::vector<ListRecord> records;  // the first `count` are this page's; the rest are kept
  std::size_t count = 0;            // for their buffers
};

// What `qm sbx ls` reads of one list reply: the records and the paging members, in the order
// `next_page_url` tries them.
struct ListPage {
  static constexpr std::size_t kLinks = 14;
  ListItems sandboxes, items;
  std::array<std::optional<std::string>, kLinks> links;  // string values only
  // The texts of this page's strings that had escapes; a deque, so that views of them stay
  // good as more are added.
  std::deque<std::string> decoded;
};

// Reads a reply straight from its bytes into `page` (reusing its buffers), with the general
// reader's rules: duplicate keys allowed (the last wins), nesting limited. Strings without
// escapes stay views of `body`, so the page is good only while `body` lives. What the records
// hold is charged against `reply_memory_limit`: a reply past it is refused with "error
// decoding response body", caused by "values would take more than N bytes of memory". A text
// that is not JSON gets the general reader's error. A page that was not read holds nothing.
[[nodiscard]] std::expected<void, support::HttpError> decode_list_page(std::string_view body,
                                                                       ListPage& page);
// The same page read from a parsed reply, whose strings it views.
ListPage list_page(const nlohmann::json& reply);

// The CPUs cell of an item's "resources" (null when absent or not an object).
std::string cpus_text(const nlohmann::json* resources);

// Shortest plain decimal form of a double: "2", "0.5", never an exponent.
std::string plain_number(double value);

struct ListFilter {
  bool all = false;
  bool running = false;
  bool suspended = false;
  bool quiet = false;
  bool archived = false;
};

// Renders rows page by page; keeps the counters and whether the header went out. The service's
// texts are written as fields (`append_field`): a name with a line break or a tab cannot forge
// a row, in a file or a pipe either.
class ListPrinter {
 public:
  ListPrinter(ListFilter filter, Timestamp now) : filter_(filter), now_(now) {}
  // The text of this page's rows: of "sandboxes", or of "items" only when "sandboxes" is
  // absent.
  std::string page(const ListPage& page);
  std::string page(const nlohmann::json& reply) { return page(list_page(reply)); }
  // The closing line of a run that read every page ("" with --quiet).
  std::string finish() const;

 private:
  // Counts the row; with --quiet writes its ID alone and returns false, else writes the
  // header before the first row and returns true.
  bool start_row(const ListRecord& item, std::string_view header, std::string& out);
  void live_row(const ListRecord& item, std::string& out);
  void archive_row(const ListRecord& item, std::string& out);

  ListFilter filter_;
  Timestamp now_;
  std::size_t shown_ = 0;
  std::size_t hidden_ = 0;
  bool header_done_ = false;
};

// The URL of the next page, or nothing when the reply names none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> next_page_url(
    std::string_view current, const ListPage& page);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> next_page_url(
    std::string_view current, const nlohmann::json& reply);
[[nodiscard]] std::expected<std::string, std::string> next_link_url(std::string_view current,
                                                                    std::string_view link);
// The URL with every paging parameter dropped and key=value appended; the error text is
// "sandbox list URL should be absolute and valid".
[[nodiscard]] std::expected<std::string, std::string> set_query_param(std::string_view url,
                                                                      std::string_view key,
                                                                      std::string_view value);
std::vector<std::pair<std::string, std::string>> drop_paging_params(
    std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace qm::cli::sbx
