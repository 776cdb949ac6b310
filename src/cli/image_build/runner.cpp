/*
 * Runs commands in the builder sandbox over HTTP and turns their end into success or an error. A
 * run has two phases: obtaining a pid, by starting the process or finding it in the process list,
 * and then alternating between following its output stream and asking for its record until that
 * record says it has ended. The count of delivered lines and the count of failures live in the run
 * loop and are passed by reference to the helpers, so they carry over from one attachment to the
 * next. The one-shot shell helper takes a shorter path, with neither retries nor reattachment.
 */
#include "cli/image_build/runner.hpp"

#include <fmt/format.h>

#include <chrono>

#include "sdk/sandboxes.hpp"
#include "support/interrupt.hpp"
#include "support/json/json_decode.hpp"
#include "support/net/sse.hpp"
#include "support/text/ascii.hpp"

namespace qm::cli::sbx::image {

namespace {

using namespace std::chrono_literals;

// An empty std::function throws when called, so commands without a progress callback must be
// filtered out here.
void notify(const BuilderCommand& cmd, BuildProgressEvent event) {
  if (cmd.on_progress) cmd.on_progress(std::move(event));
}

// Looks for a process whose start reply was an error although the start may have gone through. The
// first entry with exactly the same command and arguments wins, whatever its status, so one that
// has already ended is found too. Ten unsuccessful listings, each followed by a one-second pause,
// take at least ten seconds.
std::expected<sdk::ProcessInfo, SandboxImageError> find_started_process(
    const sdk::SandboxProxyClient& client, const std::string& command,
    const std::vector<std::string>& args, support::Clock& clock) {
  // Keeps the latest listing failure even if a later listing succeeds, so the final message shows
  // that the search was not made on complete information.
  std::optional<sdk::SdkError> listing_error;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto try_list = [&]() -> std::expected<sdk::ListProcessesResponse, sdk::SdkError> {
      support::halt_if_interrupted();
      auto req = sdk::new_sandbox_request(client, "GET", "/api/v1/processes").build();
      if (!req) return std::unexpected(sdk::SdkError(std::move(req.error())));
      auto sent = sdk::send_and_check(client.client, std::move(*req));
      if (!sent) return std::unexpected(std::move(sent.error()));
      auto body = sent->response.bytes();
      if (!body) return std::unexpected(sdk::SdkError(std::move(body.error())));
      auto list = sdk::decode_list_processes_response(*body);
      if (!list) return std::unexpected(sdk::SdkError(std::move(list.error())));
      return std::move(*list);
    };
    auto list = try_list();
    if (!list) {
      listing_error = std::move(list.error());
    } else {
      for (auto& p : list->processes) {
        if (p.command == command && p.args == args) return std::move(p);
      }
    }
    clock.sleep_for(1s);
  }
  if (!listing_error) {
    return std::unexpected(
        SandboxImageError::other(fmt::format("No process found for command '{}'", command)));
  }
  return std::unexpected(SandboxImageError::other(
      fmt::format("No process found for command '{}' after process-list errors: {}", command,
                  listing_error->text())));
}

// Retries until a record is read or the shared failure budget is used up. `failures` comes in with
// the caller's count and is not reset on success: entered with 4, five failed lookups are retried
// and the sixth, which makes 10, returns its error.
std::expected<ProcessOutcome, sdk::SdkError> fetch_process(const sdk::SandboxProxyClient& client,
                                                           std::int64_t pid, unsigned& failures,
                                                           support::Clock& clock) {
  const std::string path =
      "/api/v1/processes/" +
      sdk::process_path_segment({sdk::ProcessRef::Pid{static_cast<std::uint64_t>(pid)}});
  while (true) {
    auto once = [&]() -> std::expected<sdk::ProcessInfo, sdk::SdkError> {
      support::halt_if_interrupted();
      auto req = sdk::new_sandbox_request(client, "GET", path).build();
      if (!req) return std::unexpected(sdk::SdkError(std::move(req.error())));
      auto got = sdk::send_json<sdk::ProcessInfo>(client.client, std::move(*req));
      if (!got) return std::unexpected(std::move(got.error()));
      return std::move(got->value);
    };
    auto info = once();
    if (info) return process_outcome(*info);
    ++failures;
    if (failures > 9) return std::unexpected(std::move(info.error()));
    clock.sleep_for(1s);
  }
}

// One attachment to the output stream: delivers lines not yet delivered.
std::expected<void, sdk::SdkError> attach(const sdk::SandboxProxyClient& client, std::int64_t pid,
                                          std::uint64_t& delivered, const BuilderCommand& cmd) {
  const std::string path =
      "/api/v1/processes/" +
      sdk::process_path_segment({sdk::ProcessRef::Pid{static_cast<std::uint64_t>(pid)}}) +
      "/output/follow";
  support::halt_if_interrupted();
  auto req =
      std::move(sdk::new_sandbox_request(client, "GET", path).header("Accept", "text/event-stream"))
          .build();
  if (!req) return std::unexpected(sdk::SdkError(std::move(req.error())));
  auto sent = sdk::send_and_check(client.client, std::move(*req));
  if (!sent) return std::unexpected(std::move(sent.error()));
  std::string content_type;
  // A header value with bytes outside printable ASCII and tab is treated as absent, so it fails
  // the check below and such bytes do not reach the error message.
  if (auto ct = sent->response.header("Content-Type")) {
    bool visible = true;
    for (char c : *ct) visible = visible && ((c >= 0x20 && c <= 0x7E) || c == '\t');
    if (visible) content_type = std::string(*ct);
  }
  content_type = support::ascii::lower(content_type);
  // A substring match on the lowercased value, so parameters such as "; charset=utf-8" are
  // accepted.
  if (content_type.find("text/event-stream") == std::string::npos) {
    return std::unexpected(sdk::SdkError::client_error(fmt::format(
        "expected text/event-stream response from {}, got content-type: {}", path, content_type)));
  }
  // Position within this attachment, while `delivered` spans all of them. If 3 lines were
  // delivered before a drop, events 0 to 2 of the replay are skipped and event 3 is passed on,
  // making `delivered` 4. Events that do not decode advance neither counter, which keeps the
  // positions the same from one replay to the next.
  std::uint64_t attach_index = 0;
  support::SseReader reader;
  auto sink = [&](support::SseEvent& ev) {
    auto out = decode_output_event(ev.data);
    if (!out) return;
    std::uint64_t i = attach_index++;
    if (i < delivered) return;
    ++delivered;
    notify(cmd, BuildProgressEvent::output(out->stream.value_or("stdout"), std::move(out->line)));
  };
  while (true) {
    auto chunk = sent->response.read_chunk();
    if (!chunk) {
      return std::unexpected(sdk::SdkError::event_source_error(
          fmt::format("Transport error: {}", chunk.error().text())));
    }
    // An empty chunk marks the end of the stream, not a pause in the output.
    if (chunk->empty()) break;
    if (auto r = reader.feed(*chunk, sink); !r) {
      return std::unexpected(sdk::SdkError::event_source_error(r.error().text()));
    }
  }
  if (auto r = reader.finish(); !r) {
    return std::unexpected(sdk::SdkError::event_source_error(r.error().text()));
  }
  return {};
}

std::expected<void, SandboxImageError> check_exit(const BuilderCommand& cmd,
                                                  const ProcessOutcome& outcome) {
  if (outcome.exit_code == 0) return {};
  return std::unexpected(SandboxImageError::other(fmt::format(
      "Command '{}' failed with exit code {}{}", cmd.command, outcome.exit_code,
      outcome.state == ProcessState::OomKilled ? " (process was killed by the kernel OOM killer)"
                                               : "")));
}

}  // namespace

nlohmann::json process_spec_json(const BuilderCommand& c) {
  nlohmann::json spec = nlohmann::json::object();
  spec["command"] = c.command;
  spec["args"] = c.args;
  if (c.env) spec["env"] = *c.env;
  if (c.working_dir) spec["working_dir"] = *c.working_dir;
  if (c.run_as_root) spec["user"] = "root";
  return spec;
}

// Out-of-memory evidence is weighed first, from any of three places in the record, and there a
// signal takes precedence over an exit code, with -9 when neither is given. Otherwise the exit
// code comes first. Signals become negative codes, so signal 15 gives -15. The status text counts
// only when both are missing: "running" means still running, anything else an exit with 0.
ProcessOutcome process_outcome(const sdk::ProcessInfo& info) {
  bool oom = info.oom_killed || info.status == "oom_killed" ||
             (info.managed && info.managed->last_exit && info.managed->last_exit->oom_killed);
  if (oom) {
    std::int64_t code = info.signal ? -*info.signal : info.exit_code ? *info.exit_code : -9;
    return {ProcessState::OomKilled, code};
  }
  if (info.exit_code) return {ProcessState::Exited, *info.exit_code};
  if (info.signal) return {ProcessState::Exited, -*info.signal};
  if (info.status == "running") return {ProcessState::Running, 0};
  return {ProcessState::Exited, 0};
}

std::expected<sdk::OutputEvent, support::JsonError> decode_output_event(std::string_view data) {
  auto r = support::decode_json<sdk::OutputEvent>(data);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Sets no time limit of its own on the command: as long as the process runs and can be reached, it
// is followed.
std::expected<void, SandboxImageError> run_builder_command(const sdk::SandboxProxyClient& client,
                                                           const BuilderCommand& cmd,
                                                           support::Clock& clock) {
  const nlohmann::json spec = process_spec_json(cmd);
  std::optional<std::int64_t> pid;
  std::string last_start_error;
  for (int attempt = 1; attempt <= 3 && !pid; ++attempt) {
    support::halt_if_interrupted();
    auto started = sdk::start_process(client, spec);
    if (started) {
      pid = started->value.pid;
      break;
    }
    notify(cmd, BuildProgressEvent::status(fmt::format(
                    "Process start attempt {} failed; looking for an already-started process...",
                    attempt)));
    // A failed reply does not prove that nothing was started, so the process list is searched
    // before another attempt; starting again straight away could leave the command running twice.
    auto found = find_started_process(client, cmd.command, cmd.args, clock);
    if (found) {
      pid = found->pid;
      break;
    }
    last_start_error = fmt::format("start failed: {}; recovery failed: {}", started.error().text(),
                                   found.error().text());
    if (attempt < 3) clock.sleep_for(1s);
  }
  if (!pid) return std::unexpected(SandboxImageError::other(last_start_error));

  // Declared outside the loop so that a new attachment resumes after the lines already reported.
  std::uint64_t delivered = 0;
  unsigned failures = 0;
  while (true) {
    auto attached = attach(client, *pid, delivered, cmd);
    if (attached) {
      // A stream that ended cleanly restores the full budget, so the failures of a long run do not
      // add up across healthy attachments.
      failures = 0;
      // The end of the stream says nothing about the exit code, so the process record has to be
      // read.
      auto outcome = fetch_process(client, *pid, failures, clock);
      if (!outcome) return std::unexpected(SandboxImageError(std::move(outcome.error())));
      if (outcome->state == ProcessState::Running) {
        notify(cmd,
               BuildProgressEvent::status(fmt::format(
                   "Process output stream ended before process {} exited; reattaching...", *pid)));
        clock.sleep_for(1s);
        continue;
      }
      return check_exit(cmd, *outcome);
    }
    ++failures;
    // The process may have ended along with its stream, so its record is consulted before the
    // broken stream is counted as fatal. While lookups succeed and the process runs, nine broken
    // attachments in a row are retried and the tenth returns the stream's error.
    auto outcome = fetch_process(client, *pid, failures, clock);
    if (!outcome) return std::unexpected(SandboxImageError(std::move(outcome.error())));
    if (outcome->state != ProcessState::Running) return check_exit(cmd, *outcome);
    if (failures > 9) return std::unexpected(SandboxImageError(std::move(attached.error())));
    notify(cmd, BuildProgressEvent::status(
                    fmt::format("Process stream interrupted; reattaching to process {}...", *pid)));
    clock.sleep_for(1s);
  }
}

// Works on the text alone and treats a relative path as starting at the root. Empty and "."
// components are dropped and ".." at the root is ignored: "/x/./y//z" gives "/x/y", "/a/b/" gives
// "/a", and "../f" or an empty path gives "/".
std::string remote_parent_dir(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string_view c =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // One past the size ends the loop; a position equal to the size still yields an empty last
    // component, which is skipped.
    pos = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  if (parts.size() <= 1) return "/";
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    out += '/';
    out += parts[i];
  }
  return out;
}

// The directory travels as a single argument with no shell between, so spaces in it need no
// quoting. With "-p" an existing directory is not an error.
std::expected<void, SandboxImageError> ensure_remote_parent_dir(
    const sdk::SandboxProxyClient& client, std::string_view path, support::Clock& clock) {
  return run_builder_command(client, {.command = "mkdir", .args = {"-p", remote_parent_dir(path)}},
                             clock);
}

// The command's exit code is not examined here, so output from a script that failed may still be
// returned.
std::optional<std::string> run_shell_command(const sdk::SandboxProxyClient& client,
                                             std::string_view script) {
  nlohmann::json spec = process_spec_json(
      {.command = "/bin/sh", .args = {"-lc", std::string(script)}, .run_as_root = true});
  spec["timeout"] = 5;
  std::string out;
  support::halt_if_interrupted();
  auto ran = sdk::run_process_stream(client, spec, [&](sdk::RunProcessEvent& e) {
    const auto* o = std::get_if<sdk::OutputEvent>(&e.event);
    // A line without a stream name counts as standard output, as it does when following a process.
    if (o == nullptr || o->stream == "stderr") return;
    out += o->line;
    out += '\n';
  });
  if (!ran) return std::nullopt;
  return out;
}

}  // namespace qm::cli::sbx::image
