#include "cli/json_output.hpp"

namespace qm::cli {

std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Outcome print_json(const Io& io, const nlohmann::json& value) {
  return io.print(pretty_json(value));
}

Outcome print_json(const Io& io, const nlohmann::ordered_json& value) {
  return io.print(pretty_json(value));
}

}  // namespace qm::cli
