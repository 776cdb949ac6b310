/*
 * Checks sandbox creation from the options record to the finished command. The record is turned
 * into a JSON request body, the service's reply is decoded into a result, and the result is turned
 * into the text that greets the user; each of these steps is first tested alone as a plain
 * function call. The handler run_create is then driven as a whole against a mock transport that
 * plays queued replies, and its output, error report, exit status and requests are compared. The
 * record with an option of every kind comes from a shared header, so the handler sends the same
 * record the grammar test expects.
 */
#include "cli/commands/sbx/create.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "unit/cli/commands/sbx/create_options.hpp"
#include "unit/handler_test_support.hpp"

using nlohmann::json;
using Create = qm::cli::sbx::CreateOptions;

namespace {

// EXPECT is used because ASSERT macros need a function that returns void. When the builder fails,
// the helper records the failure and hands back a null json, so the caller's comparison fails as
// well instead of reading a missing value.
json body_of(const Create& args, std::optional<std::uint64_t> disk = std::nullopt) {
  auto body = qm::cli::sbx::create_request_body(args, disk);
  EXPECT_TRUE(body.has_value());
  return body.value_or(json());
}

}  // namespace

// Unset CPUs and memory are filled in as 1.0 and 1024 for a plain sandbox. When a snapshot is
// named they are left out, and only values given explicitly are sent.
TEST(SbxCreateBody, DefaultsAndSnapshots) {
  // The serialized text is compared because nlohmann's equality treats 1 and 1.0 as the same
  // number; the dump pins cpus as a floating value and memory_mb as an integer.
  EXPECT_EQ(body_of(Create{}).dump(), R"({"resources":{"cpus":1.0,"memory_mb":1024}})");

  // With just a snapshot there is no resources member at all. Setting memory to 2048 brings the
  // member back with memory_mb alone, with no default cpus beside it.
  Create snap;
  snap.snapshot = "snap-1";
  EXPECT_EQ(body_of(snap), (json{{"snapshot_id", "snap-1"}}));
  snap.spec.memory = 2048;
  EXPECT_EQ(body_of(snap), (json{{"snapshot_id", "snap-1"}, {"resources", {{"memory_mb", 2048}}}}));

  // A GPU count without a model is sent as model A10. The disk size arrives as a separate argument
  // already in megabytes, so 4096 goes into disk_mb unchanged, while the unset memory still takes
  // its default of 1024.
  Create gpu;
  gpu.gpus = 1;
  gpu.spec.cpus = 2.5;
  EXPECT_EQ(body_of(gpu, 4096),
            (json{{"resources",
                   {{"cpus", 2.5},
                    {"memory_mb", 1024},
                    {"disk_mb", 4096},
                    {"gpus", json::array({{{"count", 1}, {"model", "A10"}}})}}}}));
}

// NaN and infinity would be written as null, which asks for no CPUs at all.
TEST(SbxCreateBody, CpusThatAreNoNumberAreRefused) {
  // Both infinities are tried beside NaN, since a check for NaN alone, or one that looks at the
  // sign, would let at least one of the three through.
  for (double cpus : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Create c;
    c.spec.cpus = cpus;
    auto body = qm::cli::sbx::create_request_body(c, std::nullopt);
    ASSERT_FALSE(body) << cpus;
    EXPECT_EQ(body.error().text(), "--cpus must be a finite number of CPUs");
  }
}

// Sets each optional member once and then looks at the keys one by one, so that a failure names
// the member concerned.
TEST(SbxCreateBody, OptionalMembers) {
  Create a;
  a.name = "web";
  a.timeout = 600;
  a.spec.image = "python:3.12";
  a.entrypoint = {"python", "-m", "http.server"};
  a.spec.ports = {8080};
  a.spec.network_deny = {"10.0.0.0/8"};
  // The split is at the first colon: "fs-2:/a:b" gives the id fs-2 and the mount path /a:b, so a
  // path may itself hold colons.
  a.file_systems = {"fs-1:/mnt/data", "fs-2:/a:b"};
  const json body = body_of(a);
  EXPECT_EQ(body["name"], "web");
  EXPECT_EQ(body["timeout_secs"], 600);
  EXPECT_EQ(body["image"], "python:3.12");
  EXPECT_EQ(body["entrypoint"], json({"python", "-m", "http.server"}));
  EXPECT_EQ(body["exposed_ports"], json({8080}));
  // The record never sets this flag; exposing port 8080 is what turns it on in the body.
  EXPECT_EQ(body["allow_unauthenticated_access"], true);
  EXPECT_EQ(body["network"], (json{{"deny_out", {"10.0.0.0/8"}}}));
  EXPECT_EQ(body["file_systems"],
            json::parse(R"([{"file_system_id":"fs-1","mount_path":"/mnt/data"},
                            {"file_system_id":"fs-2","mount_path":"/a:b"}])"));

  // The opposite case: unauthenticated access is asked for by name while no port is exposed. The
  // flag must be sent on its own, without an empty exposed_ports list.
  Create offline;
  offline.spec.no_internet = true;
  offline.spec.allow_unauthenticated_access = true;
  const json b2 = body_of(offline);
  // The option is negative and the wire member positive, so no_internet = true has to come out as
  // allow_internet_access = false.
  EXPECT_EQ(b2["network"], (json{{"allow_internet_access", false}}));
  EXPECT_EQ(b2["allow_unauthenticated_access"], true);
  // Tested with contains because operator[] on a const json requires the key to exist.
  EXPECT_FALSE(b2.contains("exposed_ports"));
}

TEST(SbxCreateBody, MalformedFilesystemIsAUsageError) {
  // The four values lack, in turn, the colon, the id, the path, and the colon again but with a
  // double quote inside, which shows that the message escapes what it quotes.
  for (const char* bad : {"fs-1", ":/mnt", "fs-1:", "a\"b"}) {
    Create a;
    // A well-formed entry stands first, so the check has to go through the whole list and name the
    // entry that is wrong.
    a.file_systems = {"ok:/x", bad};
    auto body = qm::cli::sbx::create_request_body(a, std::nullopt);
    ASSERT_FALSE(body.has_value()) << bad;
    EXPECT_TRUE(body.error().is<qm::cli::CliError::Usage>());
    EXPECT_EQ(body.error().text(),
              std::string("--filesystem must be <file_system_id>:<mount_path>, got ") +
                  qm::support::debug_quote(bad));
  }
  EXPECT_EQ(qm::cli::sbx::parse_filesystem_arg(":x").error().text(),
            "--filesystem must be <file_system_id>:<mount_path>, got \":x\"");
}

TEST(SbxCreateResult, DecodesAliasesAndRefusesDuplicates) {
  // Here the id comes as "id" and the endpoint in camel case; both land in the usual fields. The
  // unknown member "extra" is skipped, not refused, so the service may add members without
  // breaking the decoding.
  auto r = qm::cli::sbx::decode_create_result(
      R"({"id":"sb1","status":"running","ingressEndpoint":"https://e","extra":[1]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->sandbox_id, "sb1");
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->ingress_endpoint, "https://e");
  EXPECT_EQ(r->sandbox_url, std::nullopt);

  // An explicit null reads the same as an absent status. The third spelling of the id, sandboxId,
  // is covered here too.
  auto null_status = qm::cli::sbx::decode_create_result(R"({"sandboxId":"sb2","status":null})");
  ASSERT_TRUE(null_status.has_value());
  EXPECT_EQ(null_status->status, std::nullopt);

  auto missing = qm::cli::sbx::decode_create_result(R"({"status":"running"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("missing field `sandbox_id`"), std::string::npos)
      << missing.error().text();

  // Two spellings of one field in the same object count as a duplicate, reported under the main
  // name sandbox_id. Neither value is silently preferred.
  auto dup = qm::cli::sbx::decode_create_result(R"({"sandbox_id":"a","id":"b"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text().find("duplicate field `sandbox_id`"), std::string::npos)
      << dup.error().text();
}

TEST(SbxCreateReadyText, NamedLocalSandbox) {
  // The last argument of create_ready_text selects the tip, here 1 for running a process over
  // HTTP. The result holds no URL and the API address is local, so the request goes to
  // localhost:9443 and the sandbox is chosen by a Host header made of its name and ".local".
  qm::cli::sbx::CreateSandboxResult result{"sb1", "running", std::nullopt, std::nullopt};
  EXPECT_EQ(qm::cli::sbx::create_ready_text("http://127.0.0.1:8900", qm::support::empty_env,
                                            std::string("web"), result, 1),
            "Sandbox web is ready.\n"
            "ID: sb1\n"
            "\n"
            "Get started:\n"
            "  qm sbx ssh web\n"
            "  qm sbx exec web -- bash -c \"echo Hello, World!\"\n"
            "\n"
            "Did you know that you can run a process via the HTTP API?\n"
            "\n"
            "  curl -X POST http://localhost:9443/api/v1/processes \\\n"
            "     -H \"Host: web.local\" \\\n"
            "     -H \"Content-Type: application/json\" \\\n"
            "     -d '{\"command\": \"echo\", \"args\": [\"Hello, World!\"]}'\n"
            "\n"
            "Docs: https://docs.quillmarsh.com/sandboxes\n");
}

TEST(SbxCreateReadyText, BaseUrlChoices) {
  // Both addresses are present, and the sandbox's own URL (the last field) must win over the
  // ingress endpoint before it.
  qm::cli::sbx::CreateSandboxResult with_url{"sb1", std::nullopt, "https://edge.example.dev",
                                             "https://sb1.direct.example.dev"};
  const auto direct = qm::cli::sbx::create_ready_text(
      "https://api.example.dev", qm::support::empty_env, std::nullopt, with_url, 5);
  EXPECT_NE(
      direct.find("  curl \"https://sb1.direct.example.dev/api/v1/files?path=/tmp/hello.txt\"\n"),
      std::string::npos)
      << direct;
  // No name was passed, so the text refers to the sandbox by its id and adds the line on how to
  // name it.
  EXPECT_NE(direct.find("  qm sbx name sb1 <name>  # make persistent (enables suspend/resume)\n"),
            std::string::npos);

  qm::cli::sbx::CreateSandboxResult ingress{"sb1", std::nullopt, "https://[::1]:8443/x",
                                            std::nullopt};
  const auto via_ingress = qm::cli::sbx::create_ready_text(
      "https://api.example.dev", qm::support::empty_env, std::string("web"), ingress, 5);
  EXPECT_NE(
      via_ingress.find("  curl \"https://sb1.[::1]:8443/api/v1/files?path=/tmp/hello.txt\"\n"),
      std::string::npos)
      << via_ingress;

  const auto copy_tip = qm::cli::sbx::create_ready_text(
      "https://api.example.dev", qm::support::empty_env, std::string("web"), ingress, 0);
  EXPECT_NE(copy_tip.find("Did you know that you can copy files into your sandbox?\n\n"
                          "  qm sbx cp ./myfile.py web:/tmp/myfile.py\n\nDocs: "),
            std::string::npos)
      << copy_tip;
}

// run_create as a script sees it (standard output not a terminal): the create request, the
// polls while waiting, the printed id or the error report, and the exit status.
namespace {

using qm::test::json_reply;
using qm::test::Reply;
using qm::test::text_reply;

constexpr std::string_view kBox = "/v1/namespaces/default/sandboxes";

std::string box(std::string_view id) {
  return std::string(kBox) + "/" + std::string(id);
}

// A local control plane, which takes the namespaced paths.
class SbxCreateRun : public qm::test::HandlerTest {
 public:
  SbxCreateRun() { context.api_url = context.cloud_url = "http://127.0.0.1:8900"; }
};

TEST_F(SbxCreateRun, RequestsOutputAndStatus) {
  const json defaults = json::parse(R"({"resources": {"cpus": 1.0, "memory_mb": 1024}})");
  // A create reply needs the id and the status. The poll replies built below carry only a status
  // and details, as the id is already known by then.
  auto created = [](std::string_view id, std::string_view status) {
    return json_reply({{"sandbox_id", id}, {"status", status}});
  };
  auto polled = [](json record) { return json_reply(record); };
  // One scripted run. The number of replies also fixes the number of requests, because the loop
  // below requires the two to be equal.
  struct Case {
    const char* name;
    Create options;
    json body;  // of the create request, when one is sent
    std::vector<Reply> replies;
    std::vector<std::string> polls;  // the paths polled after the create
    std::string out, err;
    int status;
  };
  const Create all_options = qm::test::every_create_option();
  // Some expected values are derived. A disk of 3 GB is sent as 3 * 1024 = 3072 MB. Of the error
  // details, the blank string and the null are dropped, leaving "disk full". In the long body the
  // two bytes of "é" sit on either side of byte 65536, so the cut falls back to 65535 and 2 + 100
  // = 102 bytes remain. The decoding error names column 20 because {"status":"running"} is 20
  // characters long.
  const std::vector<Case> cases = {
      {"waits through statuses and prints the id",
       {},
       defaults,
       {created("sbx1", "pending"), polled({{"status", "starting"}}),
        polled({{"status", "running"}})},
       {box("sbx1"), box("sbx1")},
       "sbx1\n",
       "",
       0},
      {"every option reaches the body; already running, so no wait",
       all_options,
       json::parse(R"({
         "name": "web",
         "resources": {"cpus": 2.0, "memory_mb": 2048, "disk_mb": 3072,
                       "gpus": [{"count": 1, "model": "A10"}]},
         "timeout_secs": 600,
         "entrypoint": ["python", "app.py"],
         "exposed_ports": [8080],
         "allow_unauthenticated_access": true,
         "network": {"allow_internet_access": false, "allow_out": ["10.0.0.0/8"]},
         "file_systems": [{"file_system_id": "fs-1", "mount_path": "/mnt/a:b"}]})"),
       {created("sbx2", "running")},
       {},
       "sbx2\n",
       "",
       0},
      {"no wait sends one request",
       {.no_wait = true},
       defaults,
       {created("sbx3", "pending")},
       {},
       "sbx3\n",
       "",
       0},
      {"error details of a failed start",
       {},
       defaults,
       {created("s1", "pending"),
        polled({{"status", "terminated"}, {"error_details", {"disk full", " ", nullptr}}})},
       {box("s1")},
       "",
       "Error: Sandbox failed to reach 'running': disk full\n",
       1},
      {"an image that is not found",
       {},
       defaults,
       {created("s2", "pending"), polled({{"status", "terminated"},
                                          {"termination_reason", "ImageNotFound"},
                                          {"image", "py:9"}})},
       {box("s2")},
       "",
       "Error: Sandbox failed to reach 'running': image not found: py:9\n",
       1},
      {"another termination reason",
       {},
       defaults,
       {created("s3", "pending"),
        polled({{"status", "terminated"}, {"termination_reason", "OutOfMemory"}})},
       {box("s3")},
       "",
       "Error: Sandbox failed to reach 'running': termination reason: OutOfMemory\n",
       1},
      {"terminated without a reason",
       {},
       defaults,
       {created("s4", "pending"), polled({{"status", "terminated"}})},
       {box("s4")},
       "",
       "Error: Sandbox terminated while waiting to reach 'running'\n",
       1},
      {"a refused create",
       {},
       defaults,
       {text_reply("bad cpus", 400)},
       {},
       "",
       "Error: failed to create sandbox (HTTP 400 Bad Request): bad cpus\n",
       1},
      // "é" straddles the 64 KiB cut and is left out whole.
      {"a long error body shows its start",
       {},
       defaults,
       {text_reply(std::string(65535, 'a') + "\u00e9" + std::string(100, 'z'), 400)},
       {},
       "",
       "Error: failed to create sandbox (HTTP 400 Bad Request): " + std::string(65535, 'a') +
           " \u2026 (102 more bytes)\n",
       1},
      {"a reply without an id",
       {},
       defaults,
       {json_reply({{"status", "running"}})},
       {},
       "",
       "Error: HTTP request failed: error decoding response body\n"
       "  Caused by: missing field `sandbox_id` at line 1 column 20\n",
       1},
      {"a malformed file system is refused before any request",
       {.file_systems = {"fs-1:"}},
       nullptr,
       {},
       {},
       "",
       "Error: --filesystem must be <file_system_id>:<mount_path>, got \"fs-1:\"\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new mock, so neither replies nor recorded requests carry over from the case
    // before.
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
    for (const auto& reply : c.replies) http->next(reply);
    auto r = run(qm::cli::sbx::run_create, c.options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    auto seen = http->requests();
    // An extra or a missing poll fails here. It has to be an ASSERT, since the lines after it
    // index into the recorded requests.
    ASSERT_EQ(seen.size(), c.replies.size());
    // The case refused before any request has nothing to inspect, and its null body is not
    // compared.
    if (seen.empty()) continue;
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST " + std::string(kBox));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].json(), c.body);
    std::vector<std::string> polls;
    // Index 0 is the create request; whatever follows must be a poll of the sandbox.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "GET");
      polls.push_back(seen[i].path);
    }
    EXPECT_EQ(polls, c.polls);
    for (const auto& request : seen) expect_token_headers(request);
  }
}

}  // namespace
// A value of the service's that a shell would read as more than a word is quoted in the
// command lines for copying, with the rest of its word; one that is plain stays as it is.
TEST(SbxCreateReadyText, ServiceValuesAreQuotedForAShell) {
  using qm::cli::sbx::CreateSandboxResult;
  // The semicolon would end the command and ${IFS} would expand to white space, so this id pasted
  // unquoted would run a second command.
  const std::string id = "sbx1;touch${IFS}pwned";
  // The first two results supply their address through the sandbox URL and the ingress endpoint.
  // The third has neither and is reached through the local proxy with a Host header. The last has
  // brackets, which a shell reads as a pattern when they are unquoted.
  const CreateSandboxResult direct{id, "running", std::nullopt, "https://x.example/$(id)"};
  const CreateSandboxResult ingress{id, "running", "https://edge.example:8443/x", std::nullopt};
  const CreateSandboxResult proxied{id, "running", std::nullopt, std::nullopt};
  const CreateSandboxResult plain{"sb1", "running", std::nullopt, "https://[::1]:8443"};
  struct Case {
    // Held by reference, which works because the results above are locals that outlive the table.
    const CreateSandboxResult& result;
    std::string api_url;
    unsigned tip;
    std::vector<std::string> lines;
  };
  // Single quotes are expected because $(id) and ${IFS} would still expand inside double quotes.
  // The quotes enclose the whole word, so the id and ":/tmp/myfile.py" form one argument. Tip 5
  // with plain brackets keeps its usual double quotes, while tip 1 normally writes the URL bare
  // and so has to add single quotes.
  const Case cases[] = {
      {direct,
       "https://api.example.dev",
       0,
       {"  qm sbx ssh 'sbx1;touch${IFS}pwned'\n",
        "  qm sbx exec 'sbx1;touch${IFS}pwned' -- bash -c \"echo Hello, World!\"\n",
        "  qm sbx name 'sbx1;touch${IFS}pwned' <name>  # make persistent",
        "  qm sbx cp ./myfile.py 'sbx1;touch${IFS}pwned:/tmp/myfile.py'\n"}},
      {direct,
       "https://api.example.dev",
       1,
       {"  curl -X POST 'https://x.example/$(id)/api/v1/processes' \\\n"}},
      {direct,
       "https://api.example.dev",
       3,
       {"  curl 'https://x.example/$(id)/api/v1/processes/<pid>/output/follow'\n"}},
      {direct,
       "https://api.example.dev",
       4,
       {"  curl -X PUT 'https://x.example/$(id)/api/v1/files?path=/tmp/hello.txt' \\\n"}},
      {ingress,
       "https://api.example.dev",
       5,
       {"  curl 'https://sbx1;touch${IFS}pwned.edge.example:8443/api/v1/files?path=/tmp/"
        "hello.txt'\n"}},
      {proxied,
       "http://127.0.0.1:8900",
       3,
       {"  curl -X POST http://localhost:9443/api/v1/processes \\\n"
        "     -H 'Host: sbx1;touch${IFS}pwned.local' \\\n",
        "  curl http://localhost:9443/api/v1/processes/<pid>/output/follow \\\n"
        "     -H 'Host: sbx1;touch${IFS}pwned.local'\n"}},
      {proxied,
       "http://127.0.0.1:8900",
       5,
       {"  curl \"http://localhost:9443/api/v1/files?path=/tmp/hello.txt\" \\\n"
        "     -H 'Host: sbx1;touch${IFS}pwned.local'\n"}},
      // Between double quotes a bracket is no pattern: the word is written as ever.
      {plain,
       "https://api.example.dev",
       5,
       {"  curl \"https://[::1]:8443/api/v1/files?path=/tmp/hello.txt\"\n"}},
      {plain,
       "https://api.example.dev",
       1,
       {"  qm sbx ssh sb1\n", "  curl -X POST 'https://[::1]:8443/api/v1/processes' \\\n"}},
  };
  for (const auto& c : cases) {
    // No name is passed, so the id itself ends up in the suggested commands.
    const auto text = qm::cli::sbx::create_ready_text(c.api_url, qm::support::empty_env,
                                                      std::nullopt, c.result, c.tip);
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}
