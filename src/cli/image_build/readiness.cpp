/*
 * Turns a newly created builder sandbox into a usable one by polling: one loop reads its status
 * from the control plane, a second runs a trivial command through the runner until it succeeds.
 * Both take a transient proxy error to mean "not ready yet", pause a second and try again until a
 * deadline on the given clock; other errors end the wait at once. Independently, a background
 * thread sends periodic health requests and shares only a stop flag with its owner.
 */
#include "cli/image_build/readiness.hpp"

#include <fmt/format.h>

#include <system_error>

#include "cli/image_build/runner.hpp"
#include "support/interrupt.hpp"

namespace qm::cli::sbx::image {

using namespace std::chrono_literals;

// The deadline is tested before a poll, not during one, so a slow request can carry the wait past
// `limit`. The wanted status is compared ahead of the "terminated" check, so waiting for
// "terminated" itself succeeds.
std::expected<sdk::SandboxInfo, SandboxImageError> wait_for_sandbox_state(
    const sdk::SandboxesClient& client, std::string_view sandbox_id, std::string_view wanted,
    std::chrono::seconds limit, support::Clock& clock) {
  const auto deadline = clock.deadline_after(limit);
  auto path = sdk::sandbox_path(client, sandbox_id);
  if (!path) return std::unexpected(SandboxImageError(std::move(path.error())));
  while (true) {
    if (clock.is_past(deadline)) {
      return std::unexpected(SandboxImageError::other(fmt::format(
          "Sandbox {} did not reach '{}' within {}s", sandbox_id, wanted, limit.count())));
    }
    auto poll = [&]() -> std::expected<sdk::SandboxInfo, sdk::SdkError> {
      support::halt_if_interrupted();
      auto req = sdk::new_request(client.client, "GET", *path).build();
      if (!req) return std::unexpected(sdk::SdkError(std::move(req.error())));
      auto sent = sdk::send_and_check(client.client, std::move(*req));
      if (!sent) return std::unexpected(std::move(sent.error()));
      auto body = sent->response.bytes();
      if (!body) return std::unexpected(sdk::SdkError(std::move(body.error())));
      auto info = sdk::decode_sandbox_info(*body);
      if (!info) return std::unexpected(sdk::SdkError(std::move(info.error())));
      return std::move(*info);
    };
    auto info = poll();
    if (!info) {
      SandboxImageError e(std::move(info.error()));
      if (!is_transient_proxy_error(e)) return std::unexpected(std::move(e));
      clock.sleep_for(1s);
      continue;
    }
    if (info->status == wanted) return std::move(*info);
    if (info->status == "terminated") {
      return std::unexpected(SandboxImageError::other(
          fmt::format("Sandbox {} terminated before reaching '{}'", sandbox_id, wanted)));
    }
    clock.sleep_for(1s);
  }
}

// The deadline is looked at only between runs, and one run can be long: three failed starts, each
// with ten one-second lookups, plus two pauses sleep for 32 seconds.
std::expected<void, SandboxImageError> wait_for_process_api(const sdk::SandboxProxyClient& client,
                                                            support::Clock& clock) {
  const auto deadline = clock.deadline_after(120s);
  while (true) {
    auto r = run_builder_command(client, {.command = "/bin/true"}, clock);
    if (r) return {};
    if (!is_transient_proxy_error(r.error()) || clock.is_past(deadline)) return r;
    clock.sleep_for(1s);
  }
}

void ping_builder_health_once(const sdk::SandboxProxyClient& client) {
  // Once an interrupt is under way the builder is going: no more pings.
  if (support::interrupt_under_way()) return;
  auto req = sdk::new_sandbox_request(client, "GET", "/api/v1/health").build();
  if (!req) return;
  auto sent = sdk::send_and_check(client.client, std::move(*req));
  if (sent) (void)sent->response.bytes();
}

// The thread holds its own reference to the state and its own client, because stop() detaches it
// and it may outlive this object. `period` must be positive, since the catch-up loop advances by
// it.
HealthPinger::HealthPinger(sdk::SandboxProxyClient client, std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  try {
    thread_ = std::thread([state = state_, client = std::move(client), period] {
      auto next = std::chrono::steady_clock::now() + period;
      std::unique_lock lock(state->mutex);
      while (true) {
        if (state->wake.wait_until(lock, next, [&] { return state->stopping; })) return;
        // Unlocked during the request, so stop() can set the flag without waiting for the network.
        // With a 120-second period, a ping due at 120 that returns at 250 moves `next` to 240,
        // then 360.
        lock.unlock();
        ping_builder_health_once(client);
        lock.lock();
        // Missed ticks are skipped: the next ping falls on the next point of the grid.
        auto now = std::chrono::steady_clock::now();
        while (next <= now) next += period;
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the build goes on without the pings.
  }
}

// Can be called again, as the destructor does after an explicit stop: a detached thread is no
// longer joinable. Destroying a joinable std::thread would terminate the program.
void HealthPinger::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // A ping in flight is not waited for: the thread ends on its own once it returns.
  if (thread_.joinable()) thread_.detach();
}

std::unique_ptr<HealthPinger> spawn_health_pinger(sdk::SandboxProxyClient client) {
  return std::make_unique<HealthPinger>(std::move(client));
}

}  // namespace qm::cli::sbx::image
