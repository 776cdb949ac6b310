/*
 * Both overloads dump alike: indent -1 means no line breaks, and `false` leaves non-ASCII text
 * unescaped.
 */
#include "support/json/json_write.hpp"

namespace qm::support {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm::support
