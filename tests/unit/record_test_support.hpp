#pragma once

// Shared by the wire-record tests: a case is a JSON text and what reading it must give.

#include <expected>
#include <string>

#include "support/json/json_decode.hpp"

namespace qm::test {

struct Case {
  std::string text;
  std::string expected;  // the record written back as JSON, or "error: " and the error text
};

template <typename T, typename E>
std::string outcome(const std::expected<T, E>& r) {
  if (!r) return "error: " + r.error().text();
  return qm::support::to_ordered_json(*r).dump();
}

}  // namespace qm::test
