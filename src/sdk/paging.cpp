/*
 * Words the errors of paged listings and decides when one must stop.
 */
#include "sdk/paging.hpp"

#include <fmt/format.h>

namespace qm::sdk {

std::string PagingStopped::text() const {
  return fmt::format("failed to list {}: exceeded pagination limit of {} pages", what, limit);
}

std::string ListError::text() const {
  if (const auto* e = sdk()) return e->text();
  return std::get<PagingStopped>(value).text();
}

std::expected<void, PagingStopped> PageGuard::follow(std::string_view cursor) {
  ++pages_;
  // With max_pages 3 the third call fails, so no fourth page is fetched. emplace yields false for
  // a known cursor.
  if (pages_ >= max_pages_ || !seen_.emplace(cursor).second) {
    return std::unexpected(PagingStopped{what_, max_pages_});
  }
  return {};
}

}  // namespace qm::sdk
