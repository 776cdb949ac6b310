#include "cli/commands/login.hpp"

#include "cli/auth/login.hpp"

namespace qm::cli {

std::expected<void, CliError> run_login(CliContext& ctx) {
  auto login = login_flow(ctx, true);
  if (!login) return std::unexpected(std::move(login.error()));
  return {};
}

}  // namespace qm::cli
