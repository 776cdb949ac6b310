#pragma once

// A sandbox that a command creates for its own use (a one-shot run, an image builder): its
// removal on an interrupt, and the line for one an interrupted command could not remove.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/interrupt.hpp"

namespace qm::cli {

// The sandbox's ID and the command that removes it, the ID quoted there for a shell where it
// holds more than plain characters.
std::string sandbox_left_running_line(std::string_view sandbox_id);

// For a sandbox whose create request was interrupted before its reply named it.
std::string unnamed_sandbox_left_running_line();

// The removal of a sandbox that a command creates for its own use (a one-shot run, an image
// builder). It registers with the interrupt clean-up before the create request is sent: an
// interrupt while the request is in flight waits a little for the reply and removes the
// sandbox it names, where registering after the reply would leave that sandbox running. It is
// a network clean-up: a further signal cuts it short, and its line then says what may be left.
//
//   OwnSandboxRemoval removal([&](const std::string& id) { return delete_it(id); });
//   auto reply = create(...);                 // an interrupt from here on waits for the reply
//   if (!reply) return ...;                   // nothing created: nothing to remove
//   removal.created(id_of(*reply));           // an interrupt from here on removes it
//   ... use the sandbox ...
//   removal.run_now();

// How long an interrupt waits for the reply of a create request in flight; the removal
// itself then has the rest of `support::kInterruptCleanupLimit`.
inline constexpr std::chrono::seconds kCreateReplyWait{5};

class OwnSandboxRemoval {
 public:
  // `remove` deletes the sandbox of the given ID and says whether nothing is left of it: it
  // deleted it, or the service no longer knows it (404). Only otherwise is it named as left.
  explicit OwnSandboxRemoval(std::function<bool(const std::string& sandbox_id)> remove);
  OwnSandboxRemoval(const OwnSandboxRemoval&) = delete;
  OwnSandboxRemoval& operator=(const OwnSandboxRemoval&) = delete;
  // Unregisters; without `created`, as `not_created`.
  ~OwnSandboxRemoval();

  // The create request's reply named this sandbox. Once an interrupt is under way, the
  // calling thread stops here (`support::halt_if_interrupted`) while the sandbox goes.
  void created(const std::string& sandbox_id);
  // The create request ended without a sandbox to name (it failed, or its reply named none).
  void not_created();

  // Removes the sandbox here unless an interrupt did; true when nothing is left to remove.
  bool run_now();

  // After `run_now` failed: `say` writes the line that names the sandbox (without a line end)
  // to standard error, where it is queued as last words (`support::StderrLastWords`), and the
  // removal stays registered until standard error has taken it (on a terminal that takes
  // nothing, a second at most). A signal that comes meanwhile, the terminal slow or stopped,
  // ends the process through the interrupt, whose ending writes the line that waits, once;
  // unregistered, the signal would end it by default with the line still queued, and the
  // sandbox left unnamed. `say` must not wait for standard error.
  void say_left_running(const std::function<void(const std::string& line)>& say);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  support::InterruptCleanup cleanup_;
};

}  // namespace qm::cli
