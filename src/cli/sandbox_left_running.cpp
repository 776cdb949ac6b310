#include "cli/sandbox_left_running.hpp"

#include <fmt/format.h>

#include "support/term/terminal.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

std::string sandbox_left_running_line(std::string_view sandbox_id) {
  // The ID is the service's, and the line goes to standard error as it stands.
  const auto shown = support::for_terminal(sandbox_id, support::stderr_is_terminal());
  return fmt::format("Sandbox {} may still be running; remove it with: qm sbx terminate {}", shown,
                     shown);
}

}  // namespace qm::cli
