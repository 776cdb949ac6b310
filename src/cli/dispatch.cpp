#include "cli/dispatch.hpp"

#include "cli/auth/guard.hpp"

namespace qm::cli {

Outcome dispatch_command(const ParsedCommand& command, CliContext& context, const Io& io) {
  switch (command.guard()) {
    case Guard::None:
      break;
    case Guard::Authenticated:
      if (auto g = ensure_authenticated(context); !g) return g;
      break;
    case Guard::Project:
      if (auto g = ensure_project_context(context); !g) return g;
      break;
  }
  return command.run(context, io);
}

}  // namespace qm::cli
