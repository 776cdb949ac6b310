#include "cli/image_build/pipeline.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "cli/defaults.hpp"
#include "cli/image_build/build_context.hpp"
#include "cli/image_build/build_run.hpp"
#include "cli/image_build/builder_spec.hpp"
#include "cli/image_build/diagnosis.hpp"
#include "cli/image_build/plan.hpp"
#include "cli/image_build/prepare.hpp"
#include "cli/image_build/readiness.hpp"
#include "cli/sandbox_left_running.hpp"
#include "sdk/client.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "sdk/sandboxes.hpp"
#include "support/fs/read_file.hpp"
#include "support/fs/start_fds.hpp"
#include "support/interrupt.hpp"
#include "support/json/json_decode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx::image {

namespace {

struct IntrospectScope {
  std::string organizationId;
  std::string projectId;
};

const support::JsonRecord<IntrospectScope>& json_record(std::type_identity<IntrospectScope>) {
  static const support::JsonRecord<IntrospectScope> r{
      "IntrospectScope",
      {support::json_field("organizationId", &IntrospectScope::organizationId),
       support::json_field("projectId", &IntrospectScope::projectId)}};
  return r;
}

using namespace std::chrono_literals;

// The build's clients are made from its options, which carry no transport: they send through
// curl, and the build's requests are tested end to end against the fakes.
std::expected<sdk::CloudClient, SandboxImageError> platform_client(const BuildScope& scope) {
  auto client = sdk::build_cloud_client(
      sdk::client_config_new(scope.api_url, scope.bearer_token, scope.scope_headers,
                             scope.organization_id, scope.project_id, scope.user_agent));
  if (!client) return std::unexpected(SandboxImageError(std::move(client.error())));
  return std::move(*client);
}

std::expected<DockerfilePlan, SandboxImageError> plan_source(const ImageBuildOptions& options,
                                                             const BuildSource& source,
                                                             BuildProgress& progress) {
  if (const auto* imp = std::get_if<ImportSource>(&source)) {
    progress.report(BuildProgressEvent::status(
        fmt::format("Importing registry image {}...", imp->image_reference)));
    return plan_import(imp->image_reference, options.registered_name);
  }
  const auto& df = std::get<DockerfileSource>(source);
  progress.report(BuildProgressEvent::status("Loading Dockerfile..."));
  std::filesystem::path path;
  if (df.dockerfile_path.starts_with('/')) {
    path = df.dockerfile_path;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(SandboxImageError(
          support::IoError{ec, fmt::format("cannot determine the current directory: {}",
                                           support::IoError{ec, {}}.text())}));
    }
    path = cwd / df.dockerfile_path;
  }
  // Checked and read on one descriptor. Nothing there, or a directory, is "not found"; any
  // other refusal (a block device, a kernel file, a file past the limit) or read error is
  // named. The user named the file, so a pipe or a terminal is read too.
  auto failed = [&](const support::IoError& e) -> std::unexpected<SandboxImageError> {
    if (support::is_absent(e) || e.code == std::errc::is_a_directory) {
      return std::unexpected(
          SandboxImageError::other(fmt::format("Dockerfile not found: {}", path.string())));
    }
    return std::unexpected(SandboxImageError::other(
        fmt::format("failed to read Dockerfile {}: {}", path.string(), e.text())));
  };
  auto input = support::open_named_input(path, {.pipes = true});
  if (!input) return failed(input.error());
  // Only a file in a folder has the folder as its build context. One handed over on a
  // descriptor (`<(...)`, /dev/stdin) has no folder of the user's beside it: the folder it is
  // in lists descriptors, or devices; nor has a terminal, a pipe or a device (/dev/tty would
  // make /dev the context). Such a build has no build context, and its path names no image:
  // that is asked for before anything is read, so that nobody types a Dockerfile in vain.
  std::string no_folder;
  if (support::descriptor_named(path)) {
    no_folder = "read from a descriptor";
  } else if (input->stream) {
    no_folder =
        fmt::format("{}, not a file in a folder", ::isatty(input->file.fd.get()) == 1
                                                      ? std::string_view("a terminal")
                                                      : support::file_kind(input->file.st.st_mode));
  }
  if (!no_folder.empty() && !options.registered_name) {
    return std::unexpected(SandboxImageError::usage(
        fmt::format("the Dockerfile {} is {}, whose name says nothing of the image: name it "
                    "with --registered-name",
                    path.string(), no_folder)));
  }
  auto read = support::read_named_input(*input, kDockerfileLimit);
  if (read && !support::is_valid_utf8(*read))
    read = std::unexpected(support::IoError::other("stream did not contain valid UTF-8"));
  if (!read) return failed(read.error());
  auto plan = plan_dockerfile(path.string(), std::move(*read), options.registered_name);
  if (plan && !no_folder.empty()) {
    plan->context_dir.clear();
    progress.report(BuildProgressEvent::warning(
        fmt::format("the Dockerfile {} is {}: the build has no build context, so COPY and ADD "
                    "of local files fail",
                    path.string(), no_folder)));
  }
  return plan;
}

}  // namespace

std::expected<BuildScope, SandboxImageError> resolve_build_scope(ImageBuildOptions options) {
  auto client = sdk::build_cloud_client(
      sdk::client_config_new(options.api_url, options.bearer_token, false, options.organization_id,
                             options.project_id, options.user_agent));
  if (!client) return std::unexpected(SandboxImageError(std::move(client.error())));
  BuildScope scope{options.api_url,    options.bearer_token, {},   {},
                   options.namespace_, options.user_agent,   false};
  if (options.personal_token_auth) {
    if (!options.organization_id || !options.project_id) {
      return std::unexpected(SandboxImageError::auth(
          "Organization ID and project ID are required for sandbox image builds with PAT "
          "authentication"));
    }
    scope.organization_id = *options.organization_id;
    scope.project_id = *options.project_id;
    scope.scope_headers = true;
    return scope;
  }
  auto req = std::move(sdk::new_request(*client, "POST", "/platform/v1/keys/introspect")
                           .header("Content-Length", "0"))
                 .build();
  if (!req) return std::unexpected(SandboxImageError(sdk::SdkError(std::move(req.error()))));
  auto sent = sdk::send_raw(*client, std::move(*req));
  if (!sent) return std::unexpected(SandboxImageError(std::move(sent.error())));
  const auto status = sent->status();
  if (status < 200 || status > 299) {
    auto text = sent->error_text();
    return std::unexpected(SandboxImageError::auth(
        fmt::format("API key introspection failed (HTTP {}): {}", sdk::http_status_text(status),
                    text ? *text : std::string())));
  }
  auto body = sent->bytes();
  if (!body) return std::unexpected(SandboxImageError(std::move(body.error())));
  auto scope_reply = support::decode_json<IntrospectScope>(*body);
  if (!scope_reply) {
    return std::unexpected(SandboxImageError(
        support::HttpError{support::HttpError::Kind::Decode, "error decoding response body",
                           support::as_cause(scope_reply.error())}));
  }
  scope.organization_id = scope_reply->organizationId;
  scope.project_id = scope_reply->projectId;
  return scope;
}

std::expected<nlohmann::json, SandboxImageError> run_image_build(
    const ImageBuildOptions& options, const BuildSource& source, BuildProgress& progress,
    const support::DockerConfigOptions& docker_config) {
  auto status = [&](std::string m) { progress.report(BuildProgressEvent::status(std::move(m))); };
  auto warning = [&](std::string m) { progress.report(BuildProgressEvent::warning(std::move(m))); };

  auto plan = plan_source(options, source, progress);
  if (!plan) return std::unexpected(std::move(plan.error()));
  status(fmt::format("Selected image name: {}", plan->name));
  for (const auto& keyword : plan->no_effect_instructions) {
    warning(
        fmt::format("Dockerfile instruction '{}' is applied during the image build but has no "
                    "effect when running sandboxes from this image.",
                    keyword));
  }
  for (const auto& w : plan->reference_warnings) {
    warning(fmt::format(
        "line {}: image reference '{}' {}. The build will pull this image from the configured "
        "registry instead of using a Quillmarsh template. If '{}' was meant to resolve to a "
        "Quillmarsh template, the resulting build image will be larger than a diff against that "
        "template.",
        w.line, w.reference, reason_phrase(w.kind), w.reference));
  }
  if (options.docker_compat) {
    warning(
        "Docker compatibility mode is enabled. This uses Docker/BuildKit export for rootfs "
        "materialization, which can be slower and may require a larger builder sandbox disk.");
  }
  // Everything local comes before anything remote: the build context packed into its
  // archive and the registry credentials read, so that a local fault fails the command
  // before a template build or a builder exists, and is never taken for the builder's.
  std::optional<LocalContext> context;
  if (!plan->import_image_reference) {
    auto made = make_local_context(plan->context_dir, progress);
    if (!made) return std::unexpected(std::move(made.error()));
    context.emplace(std::move(*made));
  }
  auto docker_config_json = load_docker_config_json(docker_config);
  if (!docker_config_json) return std::unexpected(std::move(docker_config_json.error()));

  support::halt_if_interrupted();
  auto scope = resolve_build_scope(options);
  if (!scope) return std::unexpected(std::move(scope.error()));
  status("Preparing rootfs build...");
  auto api = platform_client(*scope);
  if (!api) return std::unexpected(std::move(api.error()));
  support::halt_if_interrupted();
  auto prepared =
      prepare_rootfs_build(*api, scope->organization_id, scope->project_id, *plan, options.public_);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto& [build, spec] = *prepared;
  status(fmt::format("Build mode: Rootfs{}", build.rootfsNodeKind == "diff" ? "Diff" : "Base"));

  auto sandbox_api =
      sdk::proxy_client_from_config({scope->api_url, scope->bearer_token, scope->organization_id,
                                     scope->project_id, scope->user_agent, scope->scope_headers});
  if (!sandbox_api) return std::unexpected(SandboxImageError(std::move(sandbox_api.error())));
  sdk::SandboxesClient sandboxes{*sandbox_api, scope->namespace_,
                                 sdk::is_local_api_url(scope->api_url)};

  auto target = choose_rootfs_disk_bytes(options.disk_mb, ParentDisk::of(build));
  if (!target) return std::unexpected(std::move(target.error()));
  if (*target > 18446744073708503040ull) return std::unexpected(disk_bytes_too_large_error());
  const std::uint64_t target_mib = (*target + 1048575) / 1048576;

  const std::uint64_t disk_mb =
      std::max(options.builder_disk_mb.value_or(build.builder.diskMb), target_mib);
  const double cpus = options.cpus.value_or(build.builder.cpus);
  const std::int64_t memory_mb = options.memory_mb.value_or(build.builder.memoryMb);
  // Saturating: the figures are only shown, and a huge option must not wrap around.
  auto mib_bytes = [](std::uint64_t mib) {
    std::uint64_t b;
    return __builtin_mul_overflow(mib, std::uint64_t{1048576}, &b) ? UINT64_MAX : b;
  };
  // A NaN shows as "NaN" whatever its sign bit; fmt would print "nan" or "-nan".
  status(fmt::format(
      "Builder resources: {} CPU, {}, {} disk",
      std::isnan(cpus) ? std::string("NaN") : fmt::format("{:.2f}", cpus),
      format_byte_size(mib_bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(memory_mb, 0)))),
      format_byte_size(mib_bytes(disk_mb))));
  status(fmt::format("Target rootfs size: {}", format_byte_size(*target)));
  status(fmt::format("Creating rootfs builder sandbox from {}...", build.builder.image));

  sdk::CreateSandboxRequest create{
      .image = build.builder.image,
      .resources = {.cpus = cpus, .memory_mb = memory_mb, .disk_mb = disk_mb},
      .timeout_secs = 300};
  // The builder is this build's alone: it goes in every case, an interrupt included, from the
  // create request on.
  std::optional<sdk::SdkError> delete_error;
  OwnSandboxRemoval removal([&](const std::string& id) {
    auto deleted = sdk::delete_sandbox(sandboxes, id);
    if (deleted) return true;
    delete_error = std::move(deleted.error());
    // 404: the builder is gone already, and nothing is left to name.
    const auto* refused = delete_error->get_if<sdk::SdkError::ServerError>();
    return refused != nullptr && refused->status == 404;
  });
  // No create request goes out once an interrupt is under way; the removal must then not wait
  // for its reply, nor say that a sandbox may be left.
  if (support::interrupt_under_way()) {
    removal.not_created();
    support::halt_if_interrupted();
  }
  auto created = sdk::create_sandbox(sandboxes, create);
  if (!created) return std::unexpected(SandboxImageError(std::move(created.error())));
  const std::string sandbox_id = created->value.sandbox_id;
  removal.created(sandbox_id);

  BuildSignals signals;
  auto phase = [&]() -> std::expected<nlohmann::json, SandboxImageError> {
    auto info = wait_for_sandbox_state(sandboxes, sandbox_id, "running", 120s);
    if (!info) return std::unexpected(std::move(info.error()));
    status(fmt::format("Rootfs builder sandbox {} is running", sandbox_id));
    std::optional<std::string> ingress =
        created->value.ingress_endpoint ? created->value.ingress_endpoint : info->ingress_endpoint;
    auto proxy = sdk::sandbox_proxy_client(scope->api_url, *sandbox_api, sandbox_id, ingress,
                                           created->value.routing_hint);
    if (auto r = wait_for_process_api(proxy); !r) return std::unexpected(std::move(r.error()));
    auto reply = run_rootfs_build({.prepared = build,
                                   .spec = spec,
                                   .target_size = *target,
                                   .proxy = proxy,
                                   .plan = *plan,
                                   .disk_mb = options.disk_mb,
                                   .docker_compat = options.docker_compat,
                                   .progress = progress,
                                   .signals = signals,
                                   .api = *api,
                                   .organization_id = scope->organization_id,
                                   .project_id = scope->project_id,
                                   .context = context ? &*context : nullptr,
                                   .docker_config_json = *docker_config_json});
    if (!reply) {
      return std::unexpected(diagnose_build_failure(std::move(reply.error()), proxy, signals));
    }
    return reply;
  };
  auto result = phase();
  const bool removed = removal.run_now();
  // An interrupt that came meanwhile names the builder itself as it ends the process.
  if (!removed) support::halt_if_interrupted();
  if (delete_error) {
    warning(fmt::format("Failed to terminate rootfs builder sandbox {} during cleanup: {}",
                        sandbox_id, delete_error->text()));
  }
  if (!removed) {
    // The builder runs on, and is billed, until its own time limit: the line a user can act
    // on, as for the sandbox of `qm sbx run`.
    removal.say_left_running([&progress](const std::string& line) {
      progress.report(BuildProgressEvent::output("stderr", line));
    });
  }
  if (!result) {
    return std::unexpected(
        SandboxImageError::build_failed(sandbox_id, build.buildId, std::move(result.error())));
  }
  return result;
}

}  // namespace qm::cli::sbx::image
