/*
 * Drives one image build inside a running builder sandbox and registers the result.
 * run_rootfs_build signs the snapshot locations into the spec, makes the build directory, uploads
 * the context unless an image is imported, writes the final spec and runs the builder program. It
 * then fetches the metadata the builder wrote, checks it against the signed location and posts the
 * completion. The first failing step ends the run, and nothing already done in the sandbox is
 * undone here. The caller's spec and signals are changed in place, so they keep those changes even
 * when the run fails.
 */
#include "cli/image_build/build_run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/image_build/build_context.hpp"
#include "cli/image_build/builder_spec.hpp"
#include "cli/image_build/readiness.hpp"
#include "cli/image_build/runner.hpp"
#include "sdk/sandbox_templates.hpp"
#include "sdk/sandboxes.hpp"
#include "support/interrupt.hpp"
#include "support/json/json.hpp"

namespace qm::cli::sbx::image {

std::uint32_t upload_part_count(std::uint64_t target_bytes) {
  // Rounds up to whole MiB with a remainder test rather than by adding first, which could
  // overflow. The next division rounds up again: 64 MiB plus one byte is 65 MiB and gives 2 parts,
  // and 10 GiB gives 160.
  std::uint64_t mib = target_bytes / 1048576 + (target_bytes % 1048576 ? 1 : 0);
  if (mib == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(10000, (mib + 63) / 64));
}

// Both commands run as root. mkdir -p also succeeds when the directory exists, and mode 0777 then
// lets users other than root write in it.
std::expected<void, SandboxImageError> prepare_build_dir(const sdk::SandboxProxyClient& proxy) {
  if (auto r = run_builder_command(
          proxy, {.command = "mkdir", .args = {"-p", std::string(kBuildDir)}, .run_as_root = true});
      !r) {
    return r;
  }
  return run_builder_command(
      proxy, {.command = "chmod", .args = {"0777", std::string(kBuildDir)}, .run_as_root = true});
}

// Fetches the file at kMetadataPath, the path builder_command_line passes as --metadata-out, so it
// is useful only after the builder has succeeded.
std::expected<nlohmann::json, SandboxImageError> download_metadata(
    const sdk::SandboxProxyClient& proxy) {
  support::halt_if_interrupted();
  auto req =
      std::move(
          sdk::new_sandbox_request(proxy, "GET", "/api/v1/files").query("path", kMetadataPath))
          .build();
  if (!req) return std::unexpected(SandboxImageError(sdk::SdkError(std::move(req.error()))));
  auto sent = sdk::send_and_check(proxy.client, std::move(*req));
  if (!sent) return std::unexpected(SandboxImageError(std::move(sent.error())));
  auto body = sent->response.bytes();
  if (!body) return std::unexpected(SandboxImageError(sdk::SdkError(std::move(body.error()))));
  auto doc = support::parse_json(*body);
  if (!doc) return std::unexpected(SandboxImageError(std::move(doc.error())));
  return std::move(*doc);
}

std::expected<nlohmann::json, SandboxImageError> complete_image_build(
    const sdk::CloudClient& api, std::string_view organization_id, std::string_view project_id,
    std::string_view build_id, const BuilderMetadata& metadata) {
  // The builds path and the build id segment are both made before anything is sent, so a bad
  // identifier fails without a request.
  auto builds = sdk::sandbox_template_builds_path(organization_id, project_id);
  if (!builds) return std::unexpected(SandboxImageError(std::move(builds.error())));
  auto segment = build_id_segment(build_id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  std::string path = fmt::format("{}/{}/complete", *builds, *segment);
  support::halt_if_interrupted();
  auto reply = post_template_build(api, path, completion_body(metadata).dump(),
                                   "failed to complete sandbox image build");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->doc);
}

std::expected<nlohmann::json, SandboxImageError> run_rootfs_build(BuildRunInputs in) {
  auto status = [&](std::string m) {
    in.progress.report(BuildProgressEvent::status(std::move(m)));
  };
  std::optional<std::string> signed_uri;
  if (in.prepared.snapshotRelPath) {
    // The bound is 2^64 - 1048576, the largest whole number of MiB that fits in 64 bits. Rounding
    // a larger size up to whole MiB would leave the range.
    if (in.target_size > 18446744073708503040ull) {
      return std::unexpected(disk_bytes_too_large_error());
    }
    // The second hint value, 67108864, is 64 MiB, the same part size upload_part_count divides by;
    // change both together.
    sdk::BlobSignRequest upload{{sdk::BlobTarget::Artifact{*in.prepared.snapshotRelPath}},
                                {sdk::BlobOperation::PutArtifact{sdk::MultipartHint{
                                    upload_part_count(in.target_size), 67108864}}}};
    support::halt_if_interrupted();
    auto reply = sdk::sign_blob(in.proxy, upload);
    if (!reply) return std::unexpected(SandboxImageError(std::move(reply.error())));
    // Writes the signed location into the caller's spec. The returned URI is kept to be compared
    // with the builder's metadata at the end.
    auto uri = attach_signed_upload(in.spec, reply->value);
    if (!uri) return std::unexpected(std::move(uri.error()));
    signed_uri = std::move(*uri);
    if (in.prepared.parent) {
      sdk::BlobSignRequest download{{sdk::BlobTarget::Blob{in.prepared.parent->parentManifestUri}},
                                    {sdk::BlobOperation::GetBlob{}}};
      support::halt_if_interrupted();
      auto signed_download = sdk::sign_blob(in.proxy, download);
      if (!signed_download) {
        return std::unexpected(SandboxImageError(std::move(signed_download.error())));
      }
      if (!in.spec.is_object()) {
        return std::unexpected(SandboxImageError::other("prepared spec is not a JSON object"));
      }
      // The signed download is added to the parent object already in the spec. A missing parent is
      // an error rather than a reason to create one, as the other parent fields would be absent.
      auto parent = in.spec.find("parent");
      if (parent == in.spec.end() || !parent->is_object()) {
        return std::unexpected(parent_not_object_error());
      }
      (*parent)["download"] = std::move(signed_download->value);
    }
  }
  if (auto r = prepare_build_dir(in.proxy); !r) return std::unexpected(std::move(r.error()));
  if (!in.plan.import_image_reference) {
    // Only an import may come without a context, so a null pointer is refused here before it is
    // dereferenced below.
    if (in.context == nullptr) return std::unexpected(SandboxImageError::other("no build context"));
    status("Uploading build context...");
    if (auto r = upload_build_context(in.proxy, *in.context, in.progress); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Has to follow the signing steps: it works on a copy of the spec as it stands now, and later
  // changes to in.spec would not reach the builder.
  auto spec = build_rootfs_spec(in.spec, ParentDisk::of(in.prepared), in.plan, in.disk_mb,
                                in.docker_config_json, in.docker_compat);
  if (!spec) return std::unexpected(std::move(spec.error()));
  if (auto r = ensure_remote_parent_dir(in.proxy, kSpecPath); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::string rendered = spec->dump(2);
  support::halt_if_interrupted();
  if (auto r = sdk::write_sandbox_file(in.proxy, kSpecPath, std::move(rendered)); !r) {
    return std::unexpected(SandboxImageError(std::move(r.error())));
  }
  status("Running offline rootfs builder...");
  {
    support::halt_if_interrupted();
    auto pinger = spawn_health_pinger(in.proxy);
    auto command = builder_command_line(in.prepared.builder.command);
    if (!command) return std::unexpected(std::move(command.error()));
    BuilderCommand builder{.command = command->program,
                           .args = command->args,
                           .env = default_builder_env(),
                           .working_dir = std::string(kBuildDir),
                           .run_as_root = true,
                           .on_progress = [&](BuildProgressEvent e) {
                             // The line is examined before the event is moved on to the progress
                             // sink. The flag belongs to the caller, so it can still explain a
                             // failure after this function has returned an error.
                             if (auto* o = std::get_if<BuildProgressEvent::Output>(&e.value)) {
                               if (mentions_out_of_disk(o->line))
                                 in.signals.out_of_disk_seen = true;
                             }
                             in.progress.report(std::move(e));
                           }};
    auto ran = run_builder_command(in.proxy, builder);
    // Stopped before the result is looked at, so a failed builder run ends the pings as well.
    pinger->stop();
    if (!ran) return std::unexpected(std::move(ran.error()));
  }
  auto metadata_doc = download_metadata(in.proxy);
  if (!metadata_doc) return std::unexpected(std::move(metadata_doc.error()));
  auto metadata = read_builder_metadata(in.prepared, *metadata_doc, signed_uri);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  status("Completing image registration...");
  auto reply = complete_image_build(in.api, in.organization_id, in.project_id, in.prepared.buildId,
                                    *metadata);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The id serves only the status line. A reply without a string id shows "-" and still counts as
  // success.
  std::string id = "-";
  if (reply->is_object()) {
    auto it = reply->find("id");
    if (it != reply->end() && it->is_string()) id = it->get<std::string>();
  }
  status(fmt::format("Image '{}' registered ({})", in.plan.name, id));
  return std::move(*reply);
}

}  // namespace qm::cli::sbx::image
