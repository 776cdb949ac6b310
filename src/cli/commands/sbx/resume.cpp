#include "cli/commands/sbx/resume.hpp"

#include "cli/commands/sbx/suspend.hpp"

namespace qm::cli {

std::expected<void, CliError> run_sbx_resume(const CliContext& context, std::string_view sandbox_id,
                                             bool wait) {
  static constexpr StateChange kResume{
      "resume",
      "Resuming sandbox {}...\n",
      "running",
      "Waiting for sandbox to resume",
      std::chrono::seconds(120),
      "Sandbox {} is running.\n",
      "failed to resume sandbox",
  };
  return run_state_change(context, sandbox_id, wait, kResume);
}

}  // namespace qm::cli
