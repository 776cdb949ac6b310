#pragma once

// The pure parts of `qm sbx ls`: the cells of a sandbox row, the rows and closing line of
// the live list and of the archive, and the paging rules that find the next page's URL in
// whatever scheme a list reply uses.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/sbx/values.hpp"

namespace qm::cli::sbx {

inline constexpr std::size_t kMaxListPages = 10000;
inline constexpr std::string_view kDefaultImage = "quillmarsh/ubuntu-minimal";

// Cells read from an item's "resources" (null when absent or not an object).
std::string cpus_text(const nlohmann::json* resources);
std::string memory_text(const nlohmann::json* resources);
std::string disk_text(const nlohmann::json* resources, bool ephemeral_fallback);

// Shortest plain decimal form of a double: "2", "0.5", never an exponent.
std::string plain_number(double value);

// The items of one list reply: "sandboxes", or "items" only when "sandboxes" is absent.
const nlohmann::json* list_items(const nlohmann::json& reply, std::string_view key);

struct ListFilter {
  bool all = false;
  bool running = false;
  bool suspended = false;
  bool quiet = false;
  bool archived = false;
};

// Renders rows page by page; keeps the counters and whether the header went out.
class ListPrinter {
 public:
  ListPrinter(ListFilter filter, Timestamp now) : filter_(filter), now_(now) {}
  // The text of this page's rows.
  std::string page(const nlohmann::json& reply);
  // The closing line of a run that read every page ("" with --quiet).
  std::string finish() const;

 private:
  std::string live_row(const nlohmann::json& item);
  std::string archive_row(const nlohmann::json& item);

  ListFilter filter_;
  Timestamp now_;
  std::size_t shown_ = 0;
  std::size_t hidden_ = 0;
  bool header_done_ = false;
};

// The URL of the next page, or nothing when the reply names none.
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
