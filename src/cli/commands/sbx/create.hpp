#pragma once

// `qm sbx create`: asks the control plane for a new sandbox, waits until it runs, and shows
// how to use it (or, for scripts, prints only its ID).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/sbx/args.hpp"
#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

// The reply of a successful create.
struct CreateSandboxResult {
  std::string sandbox_id;
  std::optional<std::string> status;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
};

// One --filesystem value "ID:PATH" as a mount object.
std::expected<nlohmann::json, CliError> parse_filesystem_arg(std::string_view value);

// The request body for the options; `disk_mib` is the converted disk size.
std::expected<nlohmann::json, CliError> create_request_body(const sbx::sbx_cmd::Create& args,
                                                            std::optional<std::uint64_t> disk_mib);

// Reads the reply body of a create.
std::expected<CreateSandboxResult, support::JsonPathError> decode_create_result(
    std::string_view body);

// What a terminal shows once the sandbox is ready: the ready sentence, the get-started
// commands and the tip of index `tip` (0 to 5).
std::string create_ready_text(std::string_view api_url, const std::optional<std::string>& name,
                              const CreateSandboxResult& result, unsigned tip);

std::expected<void, CliError> run_sbx_create(const CliContext& context,
                                             const sbx::sbx_cmd::Create& args,
                                             std::optional<std::uint64_t> disk_mib);

}  // namespace qm::cli
