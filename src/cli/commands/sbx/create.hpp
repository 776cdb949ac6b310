#pragma once

// `qm sbx create`: asks the control plane for a new sandbox, waits until it runs, and shows
// how to use it (or, for scripts, prints only its ID).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands/sbx/shared/enums.hpp"
#include "cli/commands/sbx/shared/sandbox_spec.hpp"
#include "support/json/json_error.hpp"

namespace qm::cli::sbx {

struct CreateOptions {
  std::optional<std::string> name;
  SandboxSpec spec;
  std::optional<std::uint32_t> gpus;     // never 0
  std::optional<GpuModel> gpu_model;     // only with gpus
  std::optional<std::uint64_t> disk_gb;  // never together with disk_mb
  std::optional<std::int64_t> timeout;   // seconds
  std::vector<std::string> entrypoint;
  std::optional<std::string> snapshot;  // never together with `SandboxSpec::image`
  bool no_wait = false;
  std::vector<std::string> file_systems;  // ID:PATH, unsplit
  bool operator==(const CreateOptions&) const = default;
};

Command create_command();
[[nodiscard]] std::expected<CreateOptions, std::string> read_create(Matches& matches);
[[nodiscard]] Outcome run_create(CliContext& context, const CreateOptions& options, const Io& io);

// The disk size in MiB: --disk_mb as given, else --disk in GB counted as 1024 MiB (refused
// when that would not fit in 64 bits), else none.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, CliError> disk_size_mib(
    std::optional<std::uint64_t> disk_mb, std::optional<std::uint64_t> disk_gb);

// The reply of a successful create.
struct CreateSandboxResult {
  std::string sandbox_id;
  std::optional<std::string> status;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
};

// One --filesystem value "ID:PATH" as a mount object.
[[nodiscard]] std::expected<nlohmann::json, CliError> parse_filesystem_arg(std::string_view value);

// --cpus must be a finite number: NaN and infinity ("1e999" too) would be sent as null. The
// `Usage` error "--cpus must be a finite number of CPUs".
[[nodiscard]] std::expected<void, CliError> check_cpus(std::optional<double> cpus);

// The request body for the options (checked by `check_cpus`); `disk_mib` is the converted
// disk size.
[[nodiscard]] std::expected<nlohmann::json, CliError> create_request_body(
    const CreateOptions& args, std::optional<std::uint64_t> disk_mib);

// Reads the reply body of a create.
[[nodiscard]] std::expected<CreateSandboxResult, support::JsonPathError> decode_create_result(
    std::string_view body);

// What a terminal shows once the sandbox is ready: the ready sentence, the get-started
// commands and the tip of index `tip` (0 to 5). `env` may name the sandbox proxy.
std::string create_ready_text(std::string_view api_url, const support::EnvLookup& env,
                              const std::optional<std::string>& name,
                              const CreateSandboxResult& result, unsigned tip);

}  // namespace qm::cli::sbx
