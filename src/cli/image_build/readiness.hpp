#pragma once

// Waiting for the builder sandbox: first for its status on the control plane, then for its
// process API to run "/bin/true"; and the health ping that keeps it in use while the long
// builder program runs.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cli/image_build/error.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "sdk/sandbox_records.hpp"
#include "sdk/sandboxes.hpp"
#include "support/clock.hpp"

namespace qm::cli::sbx::image {

[[nodiscard]] std::expected<sdk::SandboxInfo, SandboxImageError> wait_for_sandbox_state(
    const sdk::SandboxesClient& client, std::string_view sandbox_id, std::string_view wanted,
    std::chrono::seconds limit, support::Clock& clock = support::default_clock());

[[nodiscard]] std::expected<void, SandboxImageError> wait_for_process_api(
    const sdk::SandboxProxyClient& client, support::Clock& clock = support::default_clock());

// One GET /api/v1/health; every outcome is dropped.
void ping_builder_health_once(const sdk::SandboxProxyClient& client);

// Pings every `period` (the first one a period after the start) on a thread of its own
// until stopped; stopping never waits for a period to pass.
class HealthPinger {
 public:
  explicit HealthPinger(sdk::SandboxProxyClient client,
                        std::chrono::milliseconds period = std::chrono::seconds(120));
  HealthPinger(const HealthPinger&) = delete;
  HealthPinger& operator=(const HealthPinger&) = delete;
  ~HealthPinger() { stop(); }
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

std::unique_ptr<HealthPinger> spawn_health_pinger(sdk::SandboxProxyClient client);

}  // namespace qm::cli::sbx::image
