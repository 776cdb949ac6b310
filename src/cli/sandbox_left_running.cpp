#include "cli/sandbox_left_running.hpp"

#include <fmt/format.h>

namespace qm::cli {

std::string sandbox_left_running_line(std::string_view sandbox_id) {
  return fmt::format("Sandbox {} may still be running; remove it with: qm sbx terminate {}",
                     sandbox_id, sandbox_id);
}

}  // namespace qm::cli
