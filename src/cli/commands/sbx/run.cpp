#include "cli/commands/sbx/run.hpp"

#include <fmt/format.h>

#include <chrono>

#include "cli/commands/sbx/create.hpp"
#include "cli/commands/sbx/exec.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_spec.hpp"
#include "cli/commands/sbx/shared/values.hpp"
#include "cli/commands/sbx/shared/wait.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/sandbox_left_running.hpp"
#include "cli/value_parsers.hpp"
#include "support/interrupt.hpp"
#include "support/json/json_write.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command run_command() {
  std::vector<Arg> args{
      required_positional("command", "Command to execute"),
      trailing_args(),
      option("image", "image", 'i', "Container image"),
      std::move(option("cpus", "cpus", 'c', "Number of CPUs")
                    .value_parser(ValueParser::f64())
                    .default_value("1.0")),
      std::move(option("memory", "memory", 'm', "Memory in MB")
                    .value_parser(i64_parser())
                    .default_value("1024")),
      std::move(
          option("disk_mb", "disk_mb", "Root disk size in MB (default: 10240 for new sandboxes)")
              .value_parser(ValueParser::u64())),
      std::move(option("timeout", "timeout", 't', "Command timeout in seconds")
                    .value_parser(ValueParser::f64())),
  };
  add_process_args(args);
  args.push_back(flag("keep", "keep", 'k', "Keep sandbox after command exits"));
  add_sandbox_access_args(args);
  return leaf("run", "Create a sandbox, run a command, and stream output", "Run", std::move(args));
}

std::expected<RunOptions, std::string> read_run(Matches& matches) {
  Reader r(matches);
  RunOptions v{
      .command = r.required("command"),
      .args = r.list("args"),
      .spec = {.cpus = r.required<double>("cpus"),
               .memory = r.required<std::int64_t>("memory"),
               .disk_mb = r.optional<std::uint64_t>("disk_mb"),
               .image = r.optional("image")},
      .timeout = r.optional<double>("timeout"),
      .keep = r.flag("keep"),
  };
  read_process_options(r, v);
  read_sandbox_access(r, v.spec);
  return r.finish(std::move(v));
}

namespace {

// Create's body for run's spec alone; with no file systems to read and the CPUs checked, it
// cannot fail.
nlohmann::json run_create_body(const RunOptions& options) {
  return *create_request_body(CreateOptions{.spec = options.spec}, options.spec.disk_mb);
}

// The new sandbox's ID: "sandbox_id", else "id"; nothing when the reply names none.
std::optional<std::string> created_sandbox_id(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("sandbox_id");
  if (it == reply.end()) it = reply.find("id");
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Outcome run_run(CliContext& context, const RunOptions& options, const Io& io) {
  // Checked before a sandbox exists, so a bad value leaves nothing to remove.
  if (auto ok = check_exec_timeout(options.timeout); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_cpus(options.spec.cpus); !ok) return std::unexpected(std::move(ok.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  io.note(fmt::format(
      "Creating sandbox with {}...\n",
      options.spec.image ? fmt::format("image {}", *options.spec.image) : "default image"));
  auto url = sandbox_control_url(context, "sandboxes");
  if (!url) return std::unexpected(std::move(url.error()));
  PendingRequest request("POST", std::move(*url));
  request.header("Content-Type", "application/json");
  request.request.body = support::compact_json(run_create_body(options));

  // Without --keep the sandbox is this command's alone: an interrupt from the create request
  // on removes it, the reply to a request in flight included.
  std::optional<OwnSandboxRemoval> removal;
  if (!options.keep) {
    removal.emplace([&context, client = *client](const std::string& id) {
      auto path = sandbox_path(id);
      auto remove_url = path ? sandbox_control_url(context, *path) : std::unexpected(path.error());
      if (!remove_url) return false;
      support::Request remove("DELETE", std::move(*remove_url));
      remove.timeout = support::kInterruptCleanupLimit;
      auto sent = client.send(remove);
      // 404: the sandbox is gone already, and nothing is left to name. Any other failure, or
      // no answer, may leave it running.
      return sent && ((sent->status() >= 200 && sent->status() < 300) || sent->status() == 404);
    });
  }
  auto response = send_checked(*client, std::move(request), "failed to create sandbox");
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_body(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Without an ID the command could only guess at a sandbox, and then run in and delete
  // someone else's: it stops here instead.
  auto sandbox_id = created_sandbox_id(*reply);
  if (!sandbox_id)
    return std::unexpected(CliError::other("failed to create sandbox: reply has no sandbox_id"));
  if (removal) removal->created(*sandbox_id);

  auto waited = wait_for_sandbox_status(context, io, *sandbox_id, "running",
                                        std::chrono::seconds(120), "Waiting for sandbox to start");
  if (!waited) return std::unexpected(std::move(waited.error()));

  ExecOptions exec{.sandbox_id = *sandbox_id,
                   .command = options.command,
                   .args = options.args,
                   .timeout = options.timeout,
                   .workdir = options.workdir,
                   .env = options.env,
                   .user = options.user};
  // Nothing starts in a sandbox that an interrupt is removing.
  if (removal) support::halt_if_interrupted();
  auto result = run_exec(context, exec, io);

  if (options.keep) {
    // The ID is the service's: escaped on a terminal, as tables are.
    io.note(support::for_terminal(
        fmt::format("Sandbox {} kept alive.\n",
                    support::field_for_terminal(*sandbox_id, io.stderr_terminal)),
        io.stderr_terminal));
  } else if (removal && !removal->run_now()) {
    // The command's result stands; the sandbox, still running and billed, is named. An
    // interrupt that came meanwhile names it itself as it ends the process.
    support::halt_if_interrupted();
    removal->say_left_running([&io](const std::string& line) { io.note(line + "\n"); });
  }
  return result;
}

}  // namespace qm::cli::sbx
