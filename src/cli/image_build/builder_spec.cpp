/*
 * Prepares what the rootfs builder is given and interprets what it reports back. On the way in,
 * the platform's prepared spec gains the signed upload location, then the Dockerfile plan, disk
 * size and registry credentials, and the platform's command string becomes a program with
 * arguments. On the way out, the builder's metadata is merged with the prepared values into a
 * BuilderMetadata, which completion_body renders for registration. The functions keep no state
 * between calls; the signed URI returned by attach_signed_upload links the two halves, as
 * read_builder_metadata checks the metadata against it.
 */
#include "cli/image_build/builder_spec.hpp"

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/text/shell_words.hpp"

namespace qm::cli::sbx::image {

// Keeps "no parent" apart from "parent of unknown size", because choose_rootfs_disk_bytes gives
// the first a default and refuses the second.
ParentDisk ParentDisk::of(const PreparedSandboxTemplateBuild& prepared) {
  if (!prepared.parent) return {};
  if (!prepared.parent->rootfsDiskBytes) return {Kind::WithoutBytes, 0};
  return {Kind::WithBytes, *prepared.parent->rootfsDiskBytes};
}

SandboxImageError disk_mb_too_large_error() {
  return SandboxImageError::usage("--disk_mb is too large to convert to bytes");
}
SandboxImageError disk_bytes_too_large_error() {
  return SandboxImageError::usage("rootfsDiskBytes is too large to convert to megabytes");
}
SandboxImageError parent_not_object_error() {
  return SandboxImageError::other("prepared parent is not a JSON object");
}

// An explicit disk_mb wins over the parent's size, and the default applies only when there is no
// parent.
std::expected<std::uint64_t, SandboxImageError> choose_rootfs_disk_bytes(
    std::optional<std::uint64_t> disk_mb, ParentDisk parent) {
  if (disk_mb) {
    // 2^44 MiB is exactly 2^64 bytes, so any bit from 44 upwards would overflow the product. The
    // largest value accepted, 2^44 - 1, still fits; 2048 gives 2147483648.
    if (*disk_mb >> 44) return std::unexpected(disk_mb_too_large_error());
    return *disk_mb * 1048576;
  }
  switch (parent.kind) {
    case ParentDisk::Kind::WithBytes:
      return parent.bytes;
    case ParentDisk::Kind::WithoutBytes:
      return std::unexpected(SandboxImageError::other(
          "platform API did not return parent rootfsDiskBytes for diff build; pass --disk_mb "
          "explicitly or update Platform API"));
    case ParentDisk::Kind::None:
      break;
  }
  // 10240 MiB, that is 10 GiB.
  return 10737418240ull;
}

std::expected<std::string, SandboxImageError> attach_signed_upload(nlohmann::json& spec,
                                                                   const nlohmann::json& reply) {
  auto uri = reply.is_object() ? reply.find("uri") : reply.end();
  // The object test is repeated first so that the condition ends before the iterator is examined
  // for a reply of another type.
  if (!reply.is_object() || uri == reply.end() || !uri->is_string()) {
    return std::unexpected(
        SandboxImageError::other("dataplane signed upload response is missing uri"));
  }
  // The last check before the first write, so a failed call leaves the spec unchanged.
  if (!spec.is_object()) {
    return std::unexpected(SandboxImageError::other("prepared spec is not a JSON object"));
  }
  std::string signed_uri = uri->get<std::string>();
  spec["snapshotUri"] = signed_uri;
  // The whole reply is stored, not just its URI, so its other fields reach the builder too.
  spec["upload"] = reply;
  return signed_uri;
}

std::expected<nlohmann::json, SandboxImageError> build_rootfs_spec(
    const nlohmann::json& spec, ParentDisk parent, const DockerfilePlan& plan,
    std::optional<std::uint64_t> disk_mb, const std::optional<std::string>& docker_config_json,
    bool docker_compat) {
  if (!spec.is_object()) {
    return std::unexpected(
        SandboxImageError::other("platform API returned a non-object rootfs build spec"));
  }
  // Works on a copy, so the caller's spec stays as it was. Fields set below replace those of the
  // same name, and the rest, signed locations included, pass through.
  nlohmann::json out = spec;
  out["dockerfile"] = plan.dockerfile;
  out["contextDir"] = "/var/lib/quillmarsh/rootfs-builder/build/context";
  out["baseImage"] = plan.base_image;
  // Optional fields are written only when set; otherwise whatever the spec already holds under
  // that name stays.
  if (plan.import_image_reference) out["importImageReference"] = *plan.import_image_reference;
  auto bytes = choose_rootfs_disk_bytes(disk_mb, parent);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out["rootfsDiskBytes"] = *bytes;
  if (docker_config_json) out["dockerConfigJson"] = *docker_config_json;
  if (docker_compat) out["dockerCompat"] = true;
  return out;
}

// Gives an empty optional when there are no credentials, so that build_rootfs_spec leaves the
// field alone. Otherwise the string holds usable credentials, since Base64 hides nothing, and must
// be kept out of logs.
std::expected<std::optional<std::string>, SandboxImageError> load_docker_config_json(
    const support::DockerConfigOptions& options) {
  auto creds = support::load_docker_credentials(options);
  if (!creds) {
    return std::unexpected(
        SandboxImageError::other(fmt::format("Failed to load Docker config: {}", creds.error())));
  }
  if (creds->empty()) return std::optional<std::string>();
  nlohmann::json auths = nlohmann::json::object();
  for (const auto& [registry, c] : *creds) {
    nlohmann::json entry = nlohmann::json::object();
    if (c.identity_token) entry["identitytoken"] = *c.identity_token;
    // Needs both halves: "user" and "pass" are joined as "user:pass" and encoded as
    // "dXNlcjpwYXNz". An identity token is independent of this, and an entry may carry both.
    if (c.username && c.password) {
      entry["auth"] = support::base64_encode(fmt::format("{}:{}", *c.username, *c.password));
    }
    // Registries with nothing usable are dropped. If that leaves none, the result is still a
    // document with an empty "auths", not an empty optional.
    if (!entry.empty()) auths[registry] = std::move(entry);
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["auths"] = std::move(auths);
  return std::optional<std::string>(doc.dump());
}

nlohmann::json default_builder_env() {
  return nlohmann::json{{"PATH", "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
}

std::string builder_program_path(std::string_view first_word) {
  // Only the bare name is given a directory; a word that already contains a path, or names another
  // program, is used as it is.
  if (first_word == "qm-rootfs-build") return fmt::format("{}/{}", "/usr/local/bin", first_word);
  return std::string(first_word);
}

std::expected<BuilderProcess, SandboxImageError> builder_command_line(std::string_view command) {
  auto words = support::split_shell_words(command);
  if (!words) {
    return std::unexpected(SandboxImageError::other(
        fmt::format("invalid rootfs builder command returned by platform API: {}", command)));
  }
  // The first word is indexed and skipped below, so an empty list has to be refused here.
  if (words->empty()) {
    return std::unexpected(
        SandboxImageError::other("empty rootfs builder command returned by platform API"));
  }
  BuilderProcess p;
  p.program = builder_program_path((*words)[0]);
  p.args.assign(words->begin() + 1, words->end());
  // Appended after the platform's own arguments: "qm-rootfs-build -v" runs with -v, then --spec
  // and --metadata-out with their paths. run_rootfs_build writes to the first path and
  // download_metadata reads the second.
  p.args.insert(p.args.end(),
                {"--spec", std::string(kSpecPath), "--metadata-out", std::string(kMetadataPath)});
  return p;
}

namespace {

// The member under `first`, else under `second` when `first` is absent.
const nlohmann::json* lookup(const nlohmann::json& m, std::string_view first,
                             std::string_view second) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(std::string(first));
  // Presence decides, not type: a null under `first` is returned as found, and `second` is not
  // tried.
  if (it != m.end()) return &*it;
  it = m.find(std::string(second));
  return it != m.end() ? &*it : nullptr;
}

std::optional<std::string> lookup_string(const nlohmann::json& m, std::string_view first,
                                         std::string_view second) {
  const auto* v = lookup(m, first, second);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Accepts an unsigned JSON number or a string of decimal digits. Anything else, including a
// fraction or a number such as 1.0, counts as missing, and the error names only the first
// spelling.
std::expected<std::uint64_t, SandboxImageError> metadata_u64(const nlohmann::json& metadata,
                                                             std::string_view first,
                                                             std::string_view second) {
  auto missing = [&] {
    return std::unexpected(SandboxImageError::other(
        fmt::format("rootfs builder metadata is missing numeric {}", first)));
  };
  const auto* v = lookup(metadata, first, second);
  if (!v) return missing();
  // The JSON parser stores integers that are not negative as unsigned, so those are taken here and
  // the next test sees the rest.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) return missing();  // negative
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    // One leading plus is allowed: "+42" gives 42, while "++42", "-1", " 42" and "1e3" fail at the
    // digit test.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return missing();
    std::uint64_t value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return missing();
      // Both steps are checked, so 18446744073709551615 is accepted and 18446744073709551616 fails
      // on its last digit instead of wrapping to 0.
      if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
          __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
        return missing();
      }
    }
    return value;
  }
  return missing();
}

std::expected<BuilderMetadata, SandboxImageError> read_builder_metadata(
    const PreparedSandboxTemplateBuild& prepared, const nlohmann::json& m,
    const std::optional<std::string>& signed_uri) {
  BuilderMetadata out;
  out.rootfs_node_kind =
      lookup_string(m, "rootfs_node_kind", "rootfsNodeKind").value_or(prepared.rootfsNodeKind);
  out.parent_manifest_uri = lookup_string(m, "parent_manifest_uri", "parentManifestUri");
  // Only a diff build borrows the prepared parent's URI. Other kinds keep a parent URI only if the
  // metadata names one.
  if (!out.parent_manifest_uri && out.rootfs_node_kind == "diff" && prepared.parent) {
    out.parent_manifest_uri = prepared.parent->parentManifestUri;
  }
  if (out.rootfs_node_kind == "diff" && !out.parent_manifest_uri) {
    return std::unexpected(
        SandboxImageError::other("rootfs diff build completed without parent_manifest_uri"));
  }
  out.snapshot_id = lookup_string(m, "snapshot_id", "snapshotId").value_or(prepared.snapshotId);
  auto meta_uri = lookup_string(m, "snapshot_uri", "snapshotUri");
  // The signed URI comes first, then the metadata's, then the prepared one. Metadata may be silent
  // about a signed location but may not contradict it, or the registration could name a place
  // other than the one signed for upload.
  if (signed_uri) {
    if (meta_uri && *meta_uri != *signed_uri) {
      return std::unexpected(SandboxImageError::other(fmt::format(
          "rootfs builder metadata snapshot_uri {} did not match dataplane signed uri {}",
          *meta_uri, *signed_uri)));
    }
    out.snapshot_uri = *signed_uri;
  } else if (meta_uri) {
    out.snapshot_uri = *meta_uri;
  } else if (prepared.snapshotUri) {
    out.snapshot_uri = *prepared.snapshotUri;
  } else {
    return std::unexpected(SandboxImageError::other("rootfs build completed without snapshot_uri"));
  }
  auto version = lookup_string(m, "snapshot_format_version", "snapshotFormatVersion");
  if (!version) {
    return std::unexpected(SandboxImageError::other(
        fmt::format("rootfs builder metadata is missing {}", "snapshot_format_version")));
  }
  out.snapshot_format_version = *version;
  // Neither size has a prepared value to fall back on, so metadata lacking one of them fails the
  // build.
  auto size = metadata_u64(m, "snapshot_size_bytes", "snapshotSizeBytes");
  if (!size) return std::unexpected(std::move(size.error()));
  out.snapshot_size_bytes = *size;
  auto disk = metadata_u64(m, "rootfs_disk_bytes", "rootfsDiskBytes");
  if (!disk) return std::unexpected(std::move(disk.error()));
  out.rootfs_disk_bytes = *disk;
  return out;
}

nlohmann::ordered_json completion_body(const BuilderMetadata& m) {
  // An ordered object keeps the members in the order written here, where plain nlohmann::json
  // would sort them by key.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["snapshotId"] = m.snapshot_id;
  j["snapshotUri"] = m.snapshot_uri;
  j["snapshotFormatVersion"] = m.snapshot_format_version;
  j["snapshotSizeBytes"] = m.snapshot_size_bytes;
  j["rootfsDiskBytes"] = m.rootfs_disk_bytes;
  j["rootfsNodeKind"] = m.rootfs_node_kind;
  // Left out entirely when there is no parent, rather than sent as null.
  if (m.parent_manifest_uri) j["parentManifestUri"] = *m.parent_manifest_uri;
  return j;
}

}  // namespace qm::cli::sbx::image
