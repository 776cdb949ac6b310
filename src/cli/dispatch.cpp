#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include "cli/auth/guard.hpp"
#include "support/net/url.hpp"

namespace qm::cli {

Outcome dispatch_command(const ParsedCommand& command, CliContext& context, const Io& io) {
  if (command.checks_api_host()) {
    // An API URL whose host is no valid name would make the sandbox addresses fall back to the
    // hosted default, and the credential with them: refused before anything is sent.
    if (auto why = support::url_host_error(context.api_url)) {
      return std::unexpected(CliError::config(fmt::format(
          "invalid API URL {}: {}", support::url_without_userinfo(context.api_url), *why)));
    }
  }
  switch (command.guard()) {
    case Guard::None:
      break;
    case Guard::Authenticated:
      if (auto g = ensure_authenticated(context, io); !g) return g;
      break;
    case Guard::Project:
      if (auto g = ensure_project_context(context, io); !g) return g;
      break;
  }
  return command.run(context, io);
}

}  // namespace qm::cli
