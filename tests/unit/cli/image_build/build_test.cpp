// Pure parts of an image build: sizes, spec.json, credentials document, builder command
// line, metadata, diagnosis, the runner's small helpers, errors and progress lines.

#include <gtest/gtest.h>

#include "cli/error.hpp"
#include "cli/image_build/build_context.hpp"
#include "cli/image_build/build_run.hpp"
#include "cli/image_build/builder_spec.hpp"
#include "cli/image_build/diagnosis.hpp"
#include "cli/image_build/error.hpp"
#include "cli/image_build/progress.hpp"
#include "cli/image_build/runner.hpp"
#include "unit/core_test_support.hpp"

namespace qm::cli::sbx::image {
namespace {

using nlohmann::json;

// The number of decimals follows the value before rounding: two below 10, one below 100, none from
// there on. So 10239 bytes, 9.999 KiB, prints as 10.00 KiB while 10240 prints as 10.0 KiB.
// Rounding does not move a value to the next unit either, hence 1024 KiB for 1048575. TiB is the
// last unit, which is why the largest 64-bit number gives 16777216 TiB.
TEST(ImageBuild, FormatByteSize) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1152, "1.12 KiB"},
      {1536, "1.50 KiB"},
      {10239, "10.00 KiB"},
      {10240, "10.0 KiB"},
      {102350, "100.0 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.00 MiB"},
      {10737418240ull, "10.0 GiB"},
      {UINT64_MAX, "16777216 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
  // A total of zero counts as finished, which also avoids a division by zero.
  EXPECT_EQ(progress_percent(5, 0), 100u);
  // Multiplying by 100 stops at UINT64_MAX instead of wrapping, and dividing that by the same
  // total leaves 1.
  EXPECT_EQ(progress_percent(UINT64_MAX, UINT64_MAX), 1u);  // product saturates
  EXPECT_EQ(progress_percent(450, 900), 50u);
}

TEST(ImageBuild, DiskSizesAtTheirLimits) {
  using PD = ParentDisk;
  // The largest size that fits: 17592186044415 is 2^44 - 1, and times 2^20 that is 2^64 - 2^20.
  // One more megabyte would be 2^64, so the next call must report a usage error rather than wrap
  // to 0.
  EXPECT_EQ(*choose_rootfs_disk_bytes(17592186044415ull, {}), 18446744073708503040ull);
  auto too_big = choose_rootfs_disk_bytes(17592186044416ull, {});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "--disk_mb is too large to convert to bytes");
  EXPECT_TRUE(too_big.error().is<SandboxImageError::Usage>());
  // With neither a requested size nor a parent the default is 10 GiB.
  EXPECT_EQ(*choose_rootfs_disk_bytes(std::nullopt, {}), 10737418240ull);
  // A diff build takes over its parent's size, byte for byte, unless a size in megabytes is given,
  // which then wins even if it differs from the parent's.
  EXPECT_EQ(*choose_rootfs_disk_bytes(std::nullopt, {PD::Kind::WithBytes, 42}), 42u);
  EXPECT_EQ(*choose_rootfs_disk_bytes(1, {PD::Kind::WithBytes, 42}), 1048576u);
  // A parent of unknown size is an error and does not fall back to the 10 GiB default.
  EXPECT_EQ(choose_rootfs_disk_bytes(std::nullopt, {PD::Kind::WithoutBytes, 0}).error().text(),
            "platform API did not return parent rootfsDiskBytes for diff build; pass --disk_mb "
            "explicitly or update Platform API");
  // Parts are 64 MiB, rounded up: 67108865 bytes is one byte over a part and needs 2, and 10 GiB
  // needs 160. Even 0 bytes take one part. 1 TiB would need 16384 parts of that size, so the count
  // stops at 10000.
  const std::pair<std::uint64_t, std::uint32_t> parts[] = {
      {0, 1}, {1, 1}, {10737418240ull, 160}, {1099511627776ull, 10000}, {67108865, 2}};
  for (const auto& [bytes, n] : parts) EXPECT_EQ(upload_part_count(bytes), n) << bytes;
}

TEST(ImageBuild, SpecDocument) {
  json reply = json::parse(
      R"({"buildId":"b","snapshotId":"s","snapshotUri":"s3://x","features":{"z":1},"parent":null})");
  DockerfilePlan plan{.dockerfile = "FROM a\n", .base_image = "a"};
  auto spec = build_rootfs_spec(reply, {}, plan, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(spec.has_value());
  // Fields of the reply, the null parent included, pass through unchanged beside the ones the
  // builder adds. The keys come out sorted because nlohmann::json keeps object members in key
  // order.
  EXPECT_EQ(spec->dump(2),
            "{\n  \"baseImage\": \"a\",\n  \"buildId\": \"b\",\n  \"contextDir\": "
            "\"/var/lib/quillmarsh/rootfs-builder/build/context\",\n  \"dockerfile\": \"FROM "
            "a\\n\",\n  \"features\": {\n    \"z\": 1\n  },\n  \"parent\": null,\n  "
            "\"rootfsDiskBytes\": 10737418240,\n  \"snapshotId\": \"s\",\n  \"snapshotUri\": "
            "\"s3://x\"\n}");
  plan.import_image_reference = "a";
  // The credentials go in as a string holding JSON text, not as a nested object, and the requested
  // 1 MB becomes 1048576 bytes.
  auto full = build_rootfs_spec(reply, {}, plan, 1, std::string("{\"auths\":{}}"), true);
  EXPECT_EQ((*full)["dockerCompat"], true);
  EXPECT_EQ((*full)["importImageReference"], "a");
  EXPECT_EQ((*full)["dockerConfigJson"], "{\"auths\":{}}");
  EXPECT_EQ((*full)["rootfsDiskBytes"], 1048576);
  // A flag that is off leaves its key out instead of writing false.
  EXPECT_FALSE(spec->contains("dockerCompat"));
  EXPECT_EQ(build_rootfs_spec(json::array(), {}, plan, {}, {}, false).error().text(),
            "platform API returned a non-object rootfs build spec");

  json s = reply;
  // A uri of the wrong type is treated like one that is missing.
  EXPECT_EQ(attach_signed_upload(s, json{{"uri", 5}}).error().text(),
            "dataplane signed upload response is missing uri");
  json not_object = json::array();
  EXPECT_EQ(attach_signed_upload(not_object, json{{"uri", "u"}}).error().text(),
            "prepared spec is not a JSON object");
  // On success the signed uri is returned and also replaces the snapshotUri taken from the reply,
  // while the response is kept under "upload".
  EXPECT_EQ(*attach_signed_upload(s, json{{"uri", "https://put"}, {"method", "PUT"}}),
            "https://put");
  EXPECT_EQ(s["snapshotUri"], "https://put");
  EXPECT_EQ(s["upload"]["method"], "PUT");
}

TEST(ImageBuild, RegistryCredentialsDocument) {
  testing::TempDir dir;
  // Covers an entry with a user name but no password, which is dropped, one with all fields, and
  // one with only auth. The expected entries hold just auth and identitytoken; user name and
  // password do not appear as keys of their own.
  testing::write_text(dir / "config.json", R"({"auths": {
      "only-user.example": {"username": "u"},
      "both.example": {"username": "u", "password": "p", "identitytoken": "t", "auth": "eDp5"},
      "stored.example": {"auth": "dXNlcjpwdw=="}}})");
  // Answers for DOCKER_CONFIG alone, so the configuration of the user who runs the tests cannot
  // leak in. The variable names the directory, not the file.
  auto env = [&](std::string_view k) -> std::optional<std::string> {
    if (k == "DOCKER_CONFIG") return dir.path().string();
    return std::nullopt;
  };
  auto doc = load_docker_config_json({.env = env});
  ASSERT_TRUE(doc.has_value());
  // auth is recomputed from user name and password, not copied from the stored text.
  EXPECT_EQ(*doc, std::optional<std::string>(
                      R"({"auths":{"both.example":{"auth":"eDp5","identitytoken":"t"},)"
                      R"("stored.example":{"auth":"dXNlcjpwdw=="}}})"));
  // An auths object without a usable entry still yields a document with empty auths, whereas a
  // file without auths yields nullopt inside a successful result. Only text that does not parse is
  // an error.
  testing::write_text(dir / "config.json", R"({"auths": {"a": {"username": "u"}}})");
  EXPECT_EQ(*load_docker_config_json({.env = env}), std::optional<std::string>(R"({"auths":{}})"));
  testing::write_text(dir / "config.json", "{}");
  EXPECT_EQ(*load_docker_config_json({.env = env}), std::nullopt);
  testing::write_text(dir / "config.json", "{");
  auto bad = load_docker_config_json({.env = env});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("Failed to load Docker config: "))
      << bad.error().text();
}

TEST(ImageBuild, BuilderCommandLine) {
  // A bare program name is placed under /usr/local/bin, while one given with a path stays as it
  // is. The command's own arguments come before the appended --spec and --metadata-out.
  auto a = builder_command_line("qm-rootfs-build --fast");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->program, "/usr/local/bin/qm-rootfs-build");
  EXPECT_EQ(a->args,
            (std::vector<std::string>{
                "--fast", "--spec", "/var/lib/quillmarsh/rootfs-builder/build/spec.json",
                "--metadata-out", "/var/lib/quillmarsh/rootfs-builder/build/metadata.json"}));
  // Words are split with shell quoting, so the quoted pair arrives as one argument without its
  // quotes.
  auto b = builder_command_line("/opt/bin/build 'two words'");
  EXPECT_EQ(b->program, "/opt/bin/build");
  EXPECT_EQ(b->args.front(), "two words");
  EXPECT_EQ(builder_command_line("build \"open").error().text(),
            "invalid rootfs builder command returned by platform API: build \"open");
  EXPECT_EQ(builder_command_line("  \t ").error().text(),
            "empty rootfs builder command returned by platform API");
  EXPECT_EQ(default_builder_env().dump(),
            R"({"PATH":"/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"})");
}

TEST(ImageBuild, Metadata) {
  PreparedSandboxTemplateBuild prepared{.buildId = "b",
                                        .snapshotId = "snap-reply",
                                        .snapshotUri = std::nullopt,
                                        .rootfsNodeKind = "diff",
                                        .parent = PreparedRootfsParent{"s3://parent", {}}};
  // The metadata may spell its keys in camel case or snake case, and a number may come as a string
  // such as "+42". Its snapshot id wins over the one in the reply. The uri comes from the signed
  // upload because the metadata names none.
  auto m = read_builder_metadata(
      prepared, json::parse(R"({"snapshotId":"snap-meta","snapshot_format_version":"v1",
                      "snapshot_size_bytes":"+42","rootfsDiskBytes":10})"),
      std::string("https://signed"));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->snapshot_id, "snap-meta");
  EXPECT_EQ(m->snapshot_uri, "https://signed");
  EXPECT_EQ(m->snapshot_size_bytes, 42u);
  EXPECT_EQ(m->rootfs_disk_bytes, 10u);
  EXPECT_EQ(m->rootfs_node_kind, "diff");
  EXPECT_EQ(m->parent_manifest_uri, "s3://parent");
  // The keys follow a fixed order that is not alphabetical, so the dump is compared as text.
  EXPECT_EQ(
      completion_body(*m).dump(),
      R"({"snapshotId":"snap-meta","snapshotUri":"https://signed","snapshotFormatVersion":"v1",)"
      R"("snapshotSizeBytes":42,"rootfsDiskBytes":10,"rootfsNodeKind":"diff",)"
      R"("parentManifestUri":"s3://parent"})");

  const char* base =
      R"({"snapshot_format_version":"v1","rootfs_disk_bytes":1,"snapshot_size_bytes":)";
  // Each value completes the JSON text begun in `base`. A size must be a whole number from 0 to
  // 2^64 - 1, as a number or as digits in a string; 18446744073709551616 is 2^64, one too many.
  for (std::string bad : {"-1", "1.0", "\"\"", "\"1.5\"", "\"18446744073709551616\"", "true"}) {
    auto r = read_builder_metadata(prepared, json::parse(base + bad + "}"), std::string("u"));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "rootfs builder metadata is missing numeric snapshot_size_bytes");
  }
  // The size is missing here too, so this also fixes that the format version is checked before it.
  // The numeric snapshot_id is not what gets reported.
  EXPECT_EQ(read_builder_metadata(prepared,
                                  json::parse(R"({"snapshot_id":5,"snapshot_format_version":7})"),
                                  std::string("u"))
                .error()
                .text(),
            "rootfs builder metadata is missing snapshot_format_version");
  // A uri in the metadata must equal the signed one, and a mismatch is reported ahead of the
  // missing format version.
  EXPECT_EQ(read_builder_metadata(prepared, json::parse(R"({"snapshot_uri":"other"})"),
                                  std::string("signed"))
                .error()
                .text(),
            "rootfs builder metadata snapshot_uri other did not match dataplane signed uri signed");
  // With the kind still "diff", the missing parent is reported before the missing snapshot uri.
  // Once the kind is "base" no parent is needed, and the uri error comes through.
  prepared.parent.reset();
  EXPECT_EQ(read_builder_metadata(prepared, json::object(), std::nullopt).error().text(),
            "rootfs diff build completed without parent_manifest_uri");
  prepared.rootfsNodeKind = "base";
  // Metadata that is not an object behaves as if it had no fields.
  EXPECT_EQ(read_builder_metadata(prepared, json::array(), std::nullopt).error().text(),
            "rootfs build completed without snapshot_uri");
  auto no_parent = read_builder_metadata(
      prepared,
      json::parse(
          R"({"snapshot_uri":"m","snapshot_format_version":"v","snapshot_size_bytes":1,"rootfs_disk_bytes":2})"),
      std::nullopt);
  EXPECT_EQ(no_parent->parent_manifest_uri, std::nullopt);
  // An absent parent leaves the key out of the body rather than sending null.
  EXPECT_EQ(completion_body(*no_parent).contains("parentManifestUri"), false);
}

TEST(ImageBuild, Diagnosis) {
  // The percentage is the fifth field and must end in "%" after a whole number that fits in 8
  // bits. That is why 255% is accepted although no disk reports it, while 1000% and -5% are not.
  // The header line of df drops out because "Capacity" has no percent sign.
  const std::pair<std::string, std::optional<std::uint8_t>> cases[] = {
      {"/dev/vda 100 50 50 91% /", 91},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on", {}},
      {"a b c d -5% /", {}},
      {"a b c d 1000% /", {}},
      {"a b c d % /", {}},
      {"a b c d 12.5% /", {}},
      {"a b c d +97% /", 97},
      {"  a\tb c d 255%", 255},
      {"a b c d", {}},
      {"a b c d\xC2\xA0"
       "50% /",
       50},  // a no-break space separates fields too
  };
  for (const auto& [line, pct] : cases) EXPECT_EQ(df_use_percent(line), pct) << line;
  BuildSignals none, seen{true};
  // Both hints apply, the memory hint first, joined by a newline. Each line of the df text is
  // looked at: 94% is too low, but the 96% after it is enough.
  EXPECT_EQ(diagnosis_hints(std::string("x\n[1] Out of memory: Killed process 3\n"),
                            std::string("h\n/ 1 1 1 94%\r\n/ 1 1 1 96% /\n"), "boom", none),
            std::string(kMemoryHint) + "\n" + std::string(kDiskHint));
  // The threshold is inclusive: 95% gives the disk hint and 94% gives none.
  EXPECT_EQ(diagnosis_hints({}, std::string("a b c d 95% /\n"), "boom", none), kDiskHint);
  EXPECT_EQ(diagnosis_hints({}, std::string("a b c d 94% /\n"), "boom", none), "");
  // Without any df text, the error message alone can lead to the disk hint, and letter case does
  // not matter.
  EXPECT_EQ(diagnosis_hints({}, {}, "write: No Space left on device", none), kDiskHint);
  // A signal recorded during the build is enough by itself, even when the message says nothing
  // about the disk.
  EXPECT_EQ(diagnosis_hints({}, {}, "boom", seen), kDiskHint);
  EXPECT_TRUE(mentions_out_of_disk("ENOSPC"));
  EXPECT_FALSE(mentions_out_of_disk("space"));
}

TEST(ImageBuild, RunnerHelpers) {
  BuilderCommand c{.command = "tar",
                   .args = {"-x"},
                   .env = json{{"A", "b"}},
                   .working_dir = "/w",
                   .run_as_root = true};
  EXPECT_EQ(process_spec_json(c).dump(),
            R"({"args":["-x"],"command":"tar","env":{"A":"b"},"user":"root","working_dir":"/w"})");
  // Unset environment, directory and user are left out, but args is written even when empty.
  EXPECT_EQ(process_spec_json({.command = "/bin/true"}).dump(),
            R"({"args":[],"command":"/bin/true"})");
  // The path is anchored at the root and its ".." parts are resolved before the last name is cut
  // off: "a/b/../c.txt" becomes /a/c.txt, whose parent is /a.
  EXPECT_EQ(remote_parent_dir("a/b/../c.txt"), "/a");
  EXPECT_EQ(remote_parent_dir("/file"), "/");
  EXPECT_EQ(remote_parent_dir(""), "/");
  EXPECT_EQ(remote_parent_dir("/var/lib/x/../y/spec.json"), "/var/lib/y");

  // An event may be an object, where unknown keys are ignored, or an array in the order line,
  // timestamp, stream. The stream is optional, but the timestamp is required, and text after the
  // JSON value makes the whole event invalid.
  auto obj = decode_output_event(R"({"line":"hi","timestamp":1,"extra":true})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->line, "hi");
  EXPECT_EQ(obj->stream, std::nullopt);
  auto arr = decode_output_event(R"(["l", 2, "stderr"])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->stream, "stderr");
  EXPECT_FALSE(decode_output_event(R"({"line":"x"})").has_value());
  EXPECT_FALSE(decode_output_event(R"({"line":"x","timestamp":1} x)").has_value());

  sdk::ProcessInfo p;
  p.status = "oom_killed";
  // Ends by signal are given as negative exit codes: -9 for an out-of-memory kill, even with no
  // signal set, and -15 for signal 15.
  EXPECT_EQ(process_outcome(p).exit_code, -9);
  EXPECT_EQ(process_outcome(p).state, ProcessState::OomKilled);
  // Resets the record so that no field of the previous case affects the next.
  p = {};
  p.status = "exited";
  p.signal = 15;
  EXPECT_EQ(process_outcome(p).exit_code, -15);
  p = {};
  p.status = "running";
  EXPECT_EQ(process_outcome(p).state, ProcessState::Running);
  p.status = "weird";
  // An unknown status with neither exit code nor signal counts as exit code 0.
  EXPECT_EQ(process_outcome(p).exit_code, 0);
}

TEST(ImageBuild, ErrorTextsAndReport) {
  auto inner = SandboxImageError(sdk::SdkError::server_error(503, "busy"));
  auto failed = SandboxImageError::build_failed("sbx1", "bld1", inner);
  EXPECT_EQ(failed.text(),
            "Server error: 503 Service Unavailable - busy (builder sandbox: sbx1, build: bld1)");
  // The diagnosis follows the message on lines of its own, while the debug form keeps it on one
  // line with the newline escaped.
  auto diagnosed = SandboxImageError::with_diagnostics(SandboxImageError::other("boom"), "h1\nh2");
  EXPECT_EQ(diagnosed.text(), "boom\nh1\nh2");
  EXPECT_EQ(diagnosed.debug(),
            "WithDiagnostics { source: Other(boom), messages: \"h1\\nh2\" }");
  EXPECT_EQ(SandboxImageError::usage("u").source(), nullptr);
  // A plain message has no cause of its own, so --debug does not repeat it.
  EXPECT_EQ(SandboxImageError::other("o").source(), nullptr);
  // The text already names the cause, sandbox and build, so the report without debug adds just the
  // "Error: " prefix and a final newline.
  CliError cli(support::Error(failed.text(), failed.source()));
  EXPECT_EQ(render_error_report(cli, false),
            "Error: Server error: 503 Service Unavailable - busy (builder sandbox: sbx1, build: "
            "bld1)\n");
}

TEST(ImageBuild, ProgressLinesOffTerminal) {
  std::string err;
  {
    // The inner scope destroys the progress object before `err` is compared, so anything it writes
    // on destruction would be seen as well.
    BuildProgress progress([&](std::string_view s) { err += s; }, false);
    progress.report(BuildProgressEvent::status("Creating build context archive: 0% (0 B / 1 B)"));
    progress.report(
        BuildProgressEvent::status("Uploading build context archive: 100% (1 B / 1 B)"));
    progress.report(BuildProgressEvent::status("Uploading build context..."));
    progress.report(BuildProgressEvent::output("stderr", "tar: note"));
    progress.report(BuildProgressEvent::warning("careful"));
    progress.report(BuildProgressEvent::status("Creating build context archive"));
  }
  // Off a terminal the two percentage lines are dropped, even the one at 100%, while the same
  // status without a percentage is printed. Builder output appears without a symbol or its stream
  // name.
  EXPECT_EQ(err,
            "\u2699\uFE0F  Uploading build context...\ntar: note\n\u26A0\uFE0F  careful\n"
            "\u2699\uFE0F  Creating build context archive\n");
}

}  // namespace
}  // namespace qm::cli::sbx::image
