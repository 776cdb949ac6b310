/*
 * Registers a planned image build with the platform and returns the decoded reply together with
 * its full JSON. Preparation looks up the base image and the other candidates as templates by
 * name, puts those found into one request body, posts it, and checks that the returned build id
 * can be used in a URL. The lookups come before the post because their results decide whether the
 * build is a "diff" on a parent template or a "base" build. The first failure ends the sequence,
 * but a template that does not exist is not a failure.
 */
#include "cli/image_build/prepare.hpp"

#include <fmt/format.h>

#include "sdk/sandbox_templates.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "support/text/percent.hpp"

namespace qm::cli::sbx::image {

using support::json_field;

// The argument carries no data; its type selects the overload. The table is built on the first
// call and lives until the program ends, so the returned reference stays valid. The quoted names
// are the JSON keys and must keep the platform's spelling.
const support::JsonRecord<PreparedRootfsBuilder>& json_record(
    std::type_identity<PreparedRootfsBuilder>) {
  static const support::JsonRecord<PreparedRootfsBuilder> r{
      "PreparedRootfsBuilder",
      {json_field("image", &PreparedRootfsBuilder::image),
       json_field("command", &PreparedRootfsBuilder::command),
       json_field("cpus", &PreparedRootfsBuilder::cpus),
       json_field("memoryMb", &PreparedRootfsBuilder::memoryMb),
       json_field("diskMb", &PreparedRootfsBuilder::diskMb)}};
  return r;
}

const support::JsonRecord<PreparedRootfsParent>& json_record(
    std::type_identity<PreparedRootfsParent>) {
  static const support::JsonRecord<PreparedRootfsParent> r{
      "PreparedRootfsParent",
      {json_field("parentManifestUri", &PreparedRootfsParent::parentManifestUri),
       json_field("rootfsDiskBytes", &PreparedRootfsParent::rootfsDiskBytes)}};
  return r;
}

const support::JsonRecord<PreparedSandboxTemplateBuild>& json_record(
    std::type_identity<PreparedSandboxTemplateBuild>) {
  using P = PreparedSandboxTemplateBuild;
  static const support::JsonRecord<P> r{
      "PreparedSandboxTemplateBuild",
      {json_field("buildId", &P::buildId), json_field("snapshotId", &P::snapshotId),
       json_field("snapshotUri", &P::snapshotUri), json_field("rootfsNodeKind", &P::rootfsNodeKind),
       json_field("builder", &P::builder), json_field("parent", &P::parent),
       json_field("snapshotRelPath", &P::snapshotRelPath)}};
  return r;
}

std::expected<PreparedSandboxTemplateBuild, support::JsonError> decode_prepared_build(
    std::string_view body) {
  return support::decode_json<PreparedSandboxTemplateBuild>(body);
}

// Gives the id in the form that can stand as one segment of a URL path, or an error if it has
// none. The message quotes the id because it is text from a reply.
std::expected<std::string, SandboxImageError> build_id_segment(std::string_view build_id) {
  auto segment = support::path_segment(build_id);
  if (!segment) {
    return std::unexpected(SandboxImageError::other(fmt::format(
        "platform returned an unusable template build id {}", support::debug_quote(build_id))));
  }
  return std::move(*segment);
}

// Has three outcomes: an object describing a usable template, an empty optional when the platform
// answers 404, and an error for everything else, including a template that exists but cannot serve
// as a build image.
std::expected<std::optional<nlohmann::json>, SandboxImageError> lookup_base_template(
    const sdk::CloudClient& client, std::string_view organization_id, std::string_view project_id,
    std::string_view reference) {
  auto templates = sdk::sandbox_templates_path(organization_id, project_id);
  if (!templates) return std::unexpected(SandboxImageError(std::move(templates.error())));
  // Planning refuses such a reference at its line; this is for any other caller.
  auto segment = support::path_segment(reference);
  if (!segment) {
    return std::unexpected(
        SandboxImageError::other(fmt::format("invalid image reference '{}'", reference)));
  }
  std::string path = fmt::format("{}/by-name/{}", *templates, *segment);
  auto req =
      std::move(sdk::new_request(client, "GET", path).header("Accept", "application/json")).build();
  if (!req) return std::unexpected(SandboxImageError(sdk::SdkError(std::move(req.error()))));
  auto got = sdk::send_json<sdk::SandboxTemplate>(client, std::move(*req));
  if (!got) {
    const auto* se = got.error().get_if<sdk::SdkError::ServerError>();
    // An image without a template is an ordinary case, so 404 becomes an empty result; other
    // statuses and transport failures are passed on as errors.
    if (se && se->status == 404) return std::optional<nlohmann::json>();
    return std::unexpected(SandboxImageError(std::move(got.error())));
  }
  const auto& t = got->value;
  auto fail = [&](std::string text) { return std::unexpected(SandboxImageError::other(text)); };
  // These members may be missing from the reply. The three checks must stay ahead of the object
  // built below, which dereferences them without a further test.
  if (!t.id) {
    return fail(
        fmt::format("platform returned a template lookup for '{}' without an id", reference));
  }
  if (!t.name) {
    return fail(
        fmt::format("platform returned a template lookup for '{}' without a name", reference));
  }
  if (!t.snapshotId) {
    return fail(fmt::format("platform returned a template lookup for '{}' without a snapshot id",
                            reference));
  }
  // A template that states no kind is accepted; a stated kind other than "base", such as "diff",
  // is refused. The snapshot format below is treated the same way.
  if (t.rootfsNodeKind && *t.rootfsNodeKind != "base") {
    return fail(fmt::format(
        "template '{}' cannot be used as a build image (only base templates are supported, got "
        "rootfsNodeKind='{}'). Build a base image from this template first.",
        reference, *t.rootfsNodeKind));
  }
  if (t.snapshotFormatVersion && *t.snapshotFormatVersion != "durable_archive_v1") {
    return fail(fmt::format(
        "template '{}' uses snapshot format '{}', which the rootfs builder cannot materialize. "
        "Re-register the template with durable_archive_v1.",
        reference, *t.snapshotFormatVersion));
  }
  nlohmann::json ref = nlohmann::json::object();
  ref["name"] = *t.name;
  ref["public"] = t.public_.value_or(false);
  // Keeps the text as the Dockerfile has it beside the platform's own name, so the template can be
  // matched to the reference that asked for it.
  ref["reference"] = std::string(reference);
  ref["snapshotId"] = *t.snapshotId;
  ref["templateId"] = *t.id;
  return std::optional<nlohmann::json>(std::move(ref));
}

// The parent decides two members together: with one, the kind is "diff" and parentTemplate holds
// its object; without one, the kind is "base" and parentTemplate is sent as null rather than left
// out.
nlohmann::json prepare_request_body(const DockerfilePlan& plan, bool is_public,
                                    const std::optional<nlohmann::json>& parent,
                                    const nlohmann::json& additional) {
  nlohmann::json body = nlohmann::json::object();
  body["name"] = plan.name;
  body["dockerfile"] = plan.dockerfile;
  body["baseImage"] = plan.base_image;
  body["public"] = is_public;
  body["rootfsNodeKind"] = parent ? "diff" : "base";
  body["parentTemplate"] = parent ? *parent : nlohmann::json(nullptr);
  body["additionalLocalImages"] = additional;
  return body;
}

// Posts a JSON body and returns the reply both as raw text and parsed. The caller's failure_text
// opens the message for a status outside 200 to 299, so the user sees which step failed.
std::expected<TemplateBuildReply, SandboxImageError> post_template_build(
    const sdk::CloudClient& client, const std::string& path, std::string body,
    std::string_view failure_text) {
  auto req = std::move(sdk::new_request(client, "POST", path)
                           .header("Content-Type", "application/json")
                           .body(std::move(body)))
                 .build();
  if (!req) return std::unexpected(SandboxImageError(std::move(req.error())));
  auto sent = sdk::send_raw(client, std::move(*req));
  if (!sent) return std::unexpected(SandboxImageError(std::move(sent.error())));
  const auto status = sent->status();
  if (status < 200 || status > 299) {
    // Reading the error body can fail as well; the message then ends with an empty text, and the
    // HTTP status is still reported.
    auto text = sent->error_text();
    return std::unexpected(SandboxImageError::other(fmt::format("{} (HTTP {}): {}", failure_text,
                                                                sdk::http_status_text(status),
                                                                text ? *text : std::string())));
  }
  auto raw = sent->bytes();
  if (!raw) return std::unexpected(SandboxImageError(std::move(raw.error())));
  // Parsed before the raw text is moved into the reply. A successful status with a body that is
  // not JSON is reported as a decoding error.
  auto doc = support::parse_json(*raw);
  if (!doc) {
    return std::unexpected(SandboxImageError(support::HttpError{support::HttpError::Kind::Decode,
                                                                "error decoding response body",
                                                                support::as_cause(doc.error())}));
  }
  return TemplateBuildReply{std::move(*raw), std::move(*doc)};
}

std::expected<std::pair<PreparedSandboxTemplateBuild, nlohmann::json>, SandboxImageError>
prepare_rootfs_build(const sdk::CloudClient& client, std::string_view organization_id,
                     std::string_view project_id, const DockerfilePlan& plan, bool is_public) {
  // Checked before the first request, whichever request comes first.
  auto builds = sdk::sandbox_template_builds_path(organization_id, project_id);
  if (!builds) return std::unexpected(SandboxImageError(std::move(builds.error())));
  std::optional<nlohmann::json> parent;
  // The base is looked up just when its name could be a template's: not for an import, not for a
  // stage of the same Dockerfile, and not with "$" or "@" in it. "node:20" is looked up,
  // "node:${V}" is not. With no lookup or no match, parent stays empty and the build is sent as
  // "base".
  if (!plan.import_image_reference && !plan.base_is_build_stage &&
      plan.base_image.find_first_of("$@") == std::string::npos) {
    auto found = lookup_base_template(client, organization_id, project_id, plan.base_image);
    if (!found) return std::unexpected(std::move(found.error()));
    parent = std::move(*found);
  }
  nlohmann::json additional = nlohmann::json::array();
  // One request per candidate, in plan order. Candidates without a template are left out of the
  // list, while any other lookup error stops the preparation before the build is posted.
  for (const auto& candidate : plan.local_image_candidates) {
    auto found = lookup_base_template(client, organization_id, project_id, candidate);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) additional.push_back(std::move(**found));
  }
  nlohmann::json body = prepare_request_body(plan, is_public, parent, additional);
  auto reply =
      post_template_build(client, *builds, body.dump(), "failed to prepare sandbox image build");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Decoded from the raw text into the typed record; the parsed document is returned beside it and
  // also keeps members that the record does not name.
  auto prepared = decode_prepared_build(reply->raw);
  if (!prepared) return std::unexpected(SandboxImageError(std::move(prepared.error())));
  // The build is completed by its id at the end: one that cannot be sent is refused now,
  // before a builder exists.
  if (auto segment = build_id_segment(prepared->buildId); !segment)
    return std::unexpected(std::move(segment.error()));
  return std::pair{std::move(*prepared), std::move(reply->doc)};
}

}  // namespace qm::cli::sbx::image
