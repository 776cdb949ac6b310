/*
 * Maps each restart policy to its API spelling through a switch; a value outside the enum falls
 * back to "never".
 */
#include "cli/commands/sbx/shared/enums.hpp"

namespace qm::cli::sbx {

std::string_view restart_policy_wire_text(RestartPolicyArg policy) {
  switch (policy) {
    case RestartPolicyArg::Never:
      return "never";
    case RestartPolicyArg::OnFailure:
      return "on_failure";
    case RestartPolicyArg::Always:
      return "always";
  }
  return "never";
}

}  // namespace qm::cli::sbx
