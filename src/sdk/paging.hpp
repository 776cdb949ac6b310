#pragma once

// Listings that follow a cursor or a link from page to page. Each stops after a fixed number
// of pages and at a cursor that comes back, so a service that keeps answering with "more"
// cannot hold a command in an endless loop.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "sdk/error.hpp"

namespace qm::sdk {

inline constexpr std::size_t kMaxListPages = 10000;

// Why a paged listing gave up before its last page.
struct PagingStopped {
  std::string what;  // "secrets", "file systems"
  std::size_t limit = kMaxListPages;

  // "failed to list {what}: exceeded pagination limit of {limit} pages"
  std::string text() const;
};

// The failure of a paged listing: a failed request, or the paging guard.
struct ListError {
  std::variant<SdkError, PagingStopped> value;

  ListError(SdkError e) : value(std::move(e)) {}
  ListError(PagingStopped e) : value(std::move(e)) {}
  const SdkError* sdk() const { return std::get_if<SdkError>(&value); }
  const PagingStopped* stopped() const { return std::get_if<PagingStopped>(&value); }
  std::string text() const;
};

class PageGuard {
 public:
  explicit PageGuard(std::string what, std::size_t max_pages = kMaxListPages)
      : what_(std::move(what)), max_pages_(max_pages) {}

  // Called once a page has arrived that names `cursor` for the next one. Fails when the
  // limit of pages has been fetched already or the cursor was followed before.
  [[nodiscard]] std::expected<void, PagingStopped> follow(std::string_view cursor);

 private:
  std::string what_;
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  std::unordered_set<std::string> seen_;
};

}  // namespace qm::sdk
