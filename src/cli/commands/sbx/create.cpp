#include "cli/commands/sbx/create.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "cli/commands/sbx/sandbox.hpp"
#include "cli/commands/sbx/values.hpp"
#include "cli/commands/sbx/wait.hpp"
#include "cli/defaults.hpp"
#include "support/json_decode.hpp"

namespace qm::cli {

const support::JsonRecord<CreateSandboxResult>& json_record(
    std::type_identity<CreateSandboxResult>) {
  static const support::JsonRecord<CreateSandboxResult> r{
      "CreateSandboxResult",
      {
          support::json_field("sandbox_id", &CreateSandboxResult::sandbox_id)
              .alias("sandboxId")
              .alias("id"),
          support::json_field("status", &CreateSandboxResult::status),
          support::json_field("ingress_endpoint", &CreateSandboxResult::ingress_endpoint)
              .alias("ingressEndpoint"),
          support::json_field("sandbox_url", &CreateSandboxResult::sandbox_url).alias("sandboxUrl"),
      }};
  return r;
}

namespace {

struct Tip {
  std::string_view question;
  std::string_view example;  // B: base URL, H: Host line
};

// Example templates; "{0}" is the base URL and "{1}" the Host line (or the label for the
// first one).
constexpr Tip kTips[] = {
    {"copy files into your sandbox?", "  qm sbx cp ./myfile.py {0}:/tmp/myfile.py"},
    {"run a process via the HTTP API?",
     "  curl -X POST {0}/api/v1/processes{1} \\\n"
     "     -H \"Content-Type: application/json\" \\\n"
     "     -d '{{\"command\": \"echo\", \"args\": [\"Hello, World!\"]}}'"},
    {"run a bash script via the HTTP API?",
     "  curl -X POST {0}/api/v1/processes{1} \\\n"
     "     -H \"Content-Type: application/json\" \\\n"
     "     -d '{{\"command\": \"bash\", \"args\": [\"-c\", \"for i in 1 2 3; do echo Line $i; "
     "sleep 1; done\"]}}'"},
    {"follow process output in real-time?",
     "  # Start a process:\n"
     "  curl -X POST {0}/api/v1/processes{1} \\\n"
     "     -H \"Content-Type: application/json\" \\\n"
     "     -d '{{\"command\": \"bash\", \"args\": [\"-c\", \"for i in 1 2 3; do echo Line $i; "
     "sleep 1; done\"]}}'\n"
     "\n"
     "  # Then stream its output (replace <pid> with the returned pid):\n"
     "  curl {0}/api/v1/processes/<pid>/output/follow{1}"},
    {"write files into your sandbox via the HTTP API?",
     "  curl -X PUT \"{0}/api/v1/files?path=/tmp/hello.txt\"{1} \\\n"
     "     -H \"Content-Type: application/octet-stream\" \\\n"
     "     -d \"Hello from sandbox!\""},
    {"read files from your sandbox via the HTTP API?",
     "  curl \"{0}/api/v1/files?path=/tmp/hello.txt\"{1}"},
};

nlohmann::json cpus_value(double cpus) {
  if (!std::isfinite(cpus)) return nullptr;
  return cpus;
}

nlohmann::json string_array(const std::vector<std::string>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

std::expected<nlohmann::json, CliError> parse_filesystem_arg(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
    return std::unexpected(
        CliError::usage(fmt::format("--filesystem must be <file_system_id>:<mount_path>, got {}",
                                    support::debug_quote(value))));
  }
  return nlohmann::json{{"file_system_id", value.substr(0, colon)},
                        {"mount_path", value.substr(colon + 1)}};
}

std::expected<nlohmann::json, CliError> create_request_body(const sbx::sbx_cmd::Create& args,
                                                            std::optional<std::uint64_t> disk_mib) {
  nlohmann::json mounts = nlohmann::json::array();
  for (const auto& fs : args.file_systems) {
    auto mount = parse_filesystem_arg(fs);
    if (!mount) return std::unexpected(std::move(mount.error()));
    mounts.push_back(std::move(*mount));
  }

  nlohmann::json body = nlohmann::json::object();
  const bool any_resource = args.cpus || args.memory || disk_mib || args.gpus;
  if (!args.snapshot || any_resource) {
    nlohmann::json resources = nlohmann::json::object();
    if (args.cpus) {
      resources["cpus"] = cpus_value(*args.cpus);
    } else if (!args.snapshot) {
      resources["cpus"] = 1.0;
    }
    if (args.memory) {
      resources["memory_mb"] = *args.memory;
    } else if (!args.snapshot) {
      resources["memory_mb"] = 1024;
    }
    if (disk_mib) resources["disk_mb"] = *disk_mib;
    if (args.gpus) {
      resources["gpus"] = nlohmann::json::array({{{"count", *args.gpus}, {"model", "A10"}}});
    }
    body["resources"] = std::move(resources);
  }
  if (args.snapshot) body["snapshot_id"] = *args.snapshot;
  if (args.timeout) body["timeout_secs"] = *args.timeout;
  if (args.image) body["image"] = *args.image;
  if (!args.entrypoint.empty()) body["entrypoint"] = string_array(args.entrypoint);
  if (args.name) body["name"] = *args.name;
  ports_body_fields(body, args.ports, args.allow_unauthenticated_access);
  if (args.no_internet || !args.network_allow.empty() || !args.network_deny.empty()) {
    nlohmann::json network = nlohmann::json::object();
    if (args.no_internet) network["allow_internet_access"] = false;
    if (!args.network_allow.empty()) network["allow_out"] = string_array(args.network_allow);
    if (!args.network_deny.empty()) network["deny_out"] = string_array(args.network_deny);
    body["network"] = std::move(network);
  }
  if (!mounts.empty()) body["file_systems"] = std::move(mounts);
  return body;
}

std::expected<CreateSandboxResult, support::JsonPathError> decode_create_result(
    std::string_view body) {
  return support::read_json_document<CreateSandboxResult>(body);
}

std::string create_ready_text(std::string_view api_url, const std::optional<std::string>& name,
                              const CreateSandboxResult& result, unsigned tip) {
  std::string out;
  if (name) {
    out += fmt::format("Sandbox {} is ready.\nID: {}\n", *name, result.sandbox_id);
  } else {
    out += fmt::format("Sandbox {} is ready.\n", result.sandbox_id);
  }
  const std::string& label = name ? *name : result.sandbox_id;

  std::string base;
  std::string host_line;
  const auto ingress = result.ingress_endpoint ? parse_url(*result.ingress_endpoint) : std::nullopt;
  if (result.sandbox_url) {
    base = *result.sandbox_url;
  } else if (ingress && ingress->host && !ingress->host->empty()) {
    base = fmt::format("{}://{}.{}{}", ingress->scheme, result.sandbox_id, *ingress->host,
                       ingress->port ? fmt::format(":{}", *ingress->port) : std::string());
  } else {
    auto target = sandbox_target(sandbox_proxy_base_url(api_url), label);
    base = std::move(target.url);
    if (target.host_header) {
      host_line = fmt::format(" \\\n     -H \"Host: {}\"", *target.host_header);
    }
  }

  out += "\nGet started:\n";
  out += fmt::format("  qm sbx ssh {}\n", label);
  out += fmt::format("  qm sbx exec {} -- bash -c \"echo Hello, World!\"\n", label);
  if (!name) {
    out +=
        fmt::format("  qm sbx name {} <name>  # make persistent (enables suspend/resume)\n", label);
  }
  const Tip& t = kTips[tip % 6];
  const std::string example = tip % 6 == 0 ? fmt::format(fmt::runtime(t.example), label)
                                           : fmt::format(fmt::runtime(t.example), base, host_line);
  out += fmt::format("\nDid you know that you can {}\n\n{}\n\nDocs: {}\n", t.question, example,
                     kSandboxDocsUrl);
  return out;
}

std::expected<void, CliError> run_sbx_create(const CliContext& context,
                                             const sbx::sbx_cmd::Create& args,
                                             std::optional<std::uint64_t> disk_mib) {
  auto body = create_request_body(args, disk_mib);
  if (!body) return std::unexpected(std::move(body.error()));
  auto client = build_api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));

  support::Request request("POST", sandbox_control_url(context, "sandboxes"));
  request.headers.set("Content-Type", "application/json");
  request.body = json_text(*body);
  auto response = client->send(std::move(request));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(refused("failed to create sandbox", *response));
  }
  auto bytes = response->bytes();
  if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
  auto result = decode_create_result(*bytes);
  if (!result) return std::unexpected(decode_error(result.error()));

  if (args.no_wait == false && result->status != "running") {
    auto waited =
        wait_for_sandbox_status(context, result->sandbox_id, "running", std::chrono::seconds(120),
                                "Waiting for sandbox to start");
    if (!waited) return waited;
  }

  if (!terminal_output()) return print_stdout(fmt::format("{}\n", result->sandbox_id));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto tip = now.tv_sec >= 0 ? static_cast<unsigned>(now.tv_nsec % 6) : 0u;
  print_stderr(create_ready_text(context.api_url, args.name, *result, tip));
  return {};
}

}  // namespace qm::cli
