/*
 * Builds the paths and the JSON body for sandbox templates and sends the create and delete calls.
 * Both calls first derive the collection path from the organization and project, and stop with
 * that error before a request is made if it cannot be built. The create reply is decoded through
 * the SandboxTemplate record; the delete reply body is dropped.
 */
#include "sdk/sandbox_templates.hpp"

#include <fmt/format.h>

#include "support/text/percent.hpp"

namespace qm::sdk {

// Every member of the struct is optional, so a caller must test each one, the id included, before
// using it. The key "public" maps to public_ because the word is reserved in C++.
const support::JsonRecord<SandboxTemplate>& json_record(std::type_identity<SandboxTemplate>) {
  using support::json_field;
  static const support::JsonRecord<SandboxTemplate> r{
      "SandboxTemplate",
      {
          json_field("id", &SandboxTemplate::id),
          json_field("name", &SandboxTemplate::name),
          json_field("snapshotId", &SandboxTemplate::snapshotId),
          json_field("snapshotFormatVersion", &SandboxTemplate::snapshotFormatVersion),
          json_field("rootfsNodeKind", &SandboxTemplate::rootfsNodeKind),
          json_field("snapshotSandboxId", &SandboxTemplate::snapshotSandboxId),
          json_field("snapshotUri", &SandboxTemplate::snapshotUri),
          json_field("public", &SandboxTemplate::public_),
          json_field("rootfsDiskBytes", &SandboxTemplate::rootfsDiskBytes),
          json_field("snapshotSizeBytes", &SandboxTemplate::snapshotSizeBytes),
      }};
  return r;
}

// An error from project_path is passed on unchanged, so callers get either a full path or the
// reason there is none.
std::expected<std::string, SdkError> sandbox_templates_path(std::string_view organization_id,
                                                            std::string_view project_id) {
  auto project = project_path(organization_id, project_id);
  if (!project) return project;
  return *project + "/sandbox-templates";
}

std::expected<std::string, SdkError> sandbox_template_builds_path(std::string_view organization_id,
                                                                  std::string_view project_id) {
  auto project = project_path(organization_id, project_id);
  if (!project) return project;
  return *project + "/sandbox-template-builds";
}

// Plain members are written even when empty or zero, so an unset rootfsDiskBytes goes out as 0.
// Optional ones depend on being set, not on their content: an empty additionalLocalImages list is
// sent as [], and a parentTemplate holding JSON null is sent as null.
nlohmann::ordered_json to_json(const CreateSandboxTemplateRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = r.name;
  j["dockerfile"] = r.dockerfile;
  j["snapshotId"] = r.snapshotId;
  j["snapshotSandboxId"] = r.snapshotSandboxId;
  j["snapshotUri"] = r.snapshotUri;
  if (r.snapshotFormatVersion) j["snapshotFormatVersion"] = *r.snapshotFormatVersion;
  j["snapshotSizeBytes"] = r.snapshotSizeBytes;
  j["rootfsDiskBytes"] = r.rootfsDiskBytes;
  j["public"] = r.public_;
  if (r.rootfsNodeKind) j["rootfsNodeKind"] = *r.rootfsNodeKind;
  if (r.parentTemplate) j["parentTemplate"] = *r.parentTemplate;
  if (r.additionalLocalImages) j["additionalLocalImages"] = *r.additionalLocalImages;
  return j;
}

// Sends the body made by to_json to the collection path; the builder is handed on unbuilt to
// call_json.
std::expected<SandboxTemplate, SdkError> create_sandbox_template(
    const CloudClient& client, std::string_view organization_id, std::string_view project_id,
    const CreateSandboxTemplateRequest& request) {
  auto path = sandbox_templates_path(organization_id, project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto builder = new_request(client, "POST", *path);
  builder.header("Content-Type", "application/json").json(to_json(request));
  return call_json<SandboxTemplate>(client, std::move(builder));
}

std::expected<void, SdkError> delete_sandbox_template(const CloudClient& client,
                                                      std::string_view organization_id,
                                                      std::string_view project_id,
                                                      std::string_view template_id_or_name) {
  // This check has to come before encoding. Dots are left alone by percent-encoding, so ".." would
  // remain a path step, and an empty id would leave the address of the whole collection.
  if (auto ok = check_path_id("template", template_id_or_name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto path = sandbox_templates_path(organization_id, project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Encoding keeps a name with a slash in one segment: "team/base" is sent as "team%2Fbase".
  return call_dropping_body(
      client,
      new_request(client, "DELETE",
                  fmt::format("{}/{}", *path, support::encode_path_segment(template_id_or_name))));
}

}  // namespace qm::sdk
