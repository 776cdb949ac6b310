/*
 * Runs login_flow for a command that takes no options, passing on its error and dropping its value
 * on success.
 */
#include "cli/commands/login.hpp"

#include "cli/auth/login.hpp"

namespace qm::cli {

Command login_command() {
  return Command("login").about("Login to QuillMarsh");
}

std::expected<LoginOptions, std::string> read_login(Matches&) {
  return LoginOptions{};
}

Outcome run_login(CliContext& context, const LoginOptions&, const Io& io) {
  auto login = login_flow(context, true, io);
  if (!login) return std::unexpected(std::move(login.error()));
  return {};
}

}  // namespace qm::cli
