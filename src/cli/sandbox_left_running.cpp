#include "cli/sandbox_left_running.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "support/term/terminal.hpp"
#include "support/text/shell_words.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

std::string sandbox_left_running_line(std::string_view sandbox_id) {
  // The ID is the service's, and the line goes to standard error as it stands; in the command
  // for copying it is one word for a shell.
  const auto shown = support::for_terminal(sandbox_id, support::stderr_is_terminal());
  return fmt::format("Sandbox {} may still be running; remove it with: qm sbx terminate {}", shown,
                     support::shell_quote(shown));
}

std::string unnamed_sandbox_left_running_line() {
  return "A sandbox was being created and may still be running; find it with: qm sbx ls";
}

struct OwnSandboxRemoval::Shared {
  std::function<bool(const std::string&)> remove;
  std::mutex mutex;
  std::condition_variable replied;
  bool settled = false;                   // the create request has ended
  std::optional<std::string> sandbox_id;  // what its reply named

  void settle(std::optional<std::string> id) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      sandbox_id = std::move(id);
    }
    replied.notify_all();
  }

  bool run() {
    std::unique_lock lock(mutex);
    // On an interrupt the request may still be in flight on the command's thread.
    if (!replied.wait_for(lock, kCreateReplyWait, [&] { return settled; })) return false;
    if (!sandbox_id) return true;
    const std::string id = *sandbox_id;
    lock.unlock();
    return remove(id);
  }
};

namespace {

std::shared_ptr<OwnSandboxRemoval::Shared> make_shared_state(
    std::function<bool(const std::string&)> remove) {
  auto shared = std::make_shared<OwnSandboxRemoval::Shared>();
  shared->remove = std::move(remove);
  return shared;
}

}  // namespace

OwnSandboxRemoval::OwnSandboxRemoval(std::function<bool(const std::string&)> remove)
    : shared_(make_shared_state(std::move(remove))),
      // A further signal may cut the removal short: the line then names what is left.
      cleanup_([shared = shared_] { return shared->run(); }, unnamed_sandbox_left_running_line(),
               support::InterruptCleanup::Kind::Network) {}

OwnSandboxRemoval::~OwnSandboxRemoval() {
  // An interrupt's clean-up waiting for the reply stops waiting before this one unregisters.
  not_created();
  // Once an interrupt is under way the sandbox goes, however the command's work ended: its
  // thread may get here first (its next request refused) while the interrupt has not taken the
  // removal up yet, and unregistering would then drop it. Run here, or waited for when the
  // interrupt runs it.
  if (support::interrupt_under_way()) (void)cleanup_.run_now();
}

void OwnSandboxRemoval::created(const std::string& sandbox_id) {
  // The line names the sandbox before an interrupt can learn of it.
  cleanup_.set_failure_line(sandbox_left_running_line(sandbox_id));
  shared_->settle(sandbox_id);
  // A reply that came after an interrupt starts nothing in the sandbox it names: the
  // clean-up removes it and ends the process meanwhile.
  support::halt_if_interrupted();
}

void OwnSandboxRemoval::not_created() {
  shared_->settle(std::nullopt);
}

bool OwnSandboxRemoval::run_now() {
  return cleanup_.run_now();
}

void OwnSandboxRemoval::say_left_running(const std::function<void(const std::string&)>& say) {
  {
    // Queued as last words: an ending signal that meets the line still waiting keeps it, ahead
    // of what it gives up on, and says nothing more of the sandbox.
    support::StderrLastWords last_words;
    (void)cleanup_.say_failure_line(say);
  }
  (void)support::stderr_flush_before_end();
  // An interrupt that came meanwhile (its signal cut the wait short) ends the process, having
  // said the line itself where it came before it was said here.
  support::halt_if_interrupted();
}

}  // namespace qm::cli
