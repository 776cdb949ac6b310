/*
 * Checks the sandbox client calls from the request they send to the result they return. Two tests
 * compare request bodies as text; the others use a scripted HTTP peer, where a test queues replies
 * with script, makes a call and reads the recorded requests with log or one_request. One peer
 * serves the whole suite, and the tests count on log handing over what arrived since the previous
 * read. A test must therefore collect its requests before it ends, or the next one finds too many.
 */
#include "sdk/sandboxes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/crypto.hpp"
#include "unit/http_test_peer.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qm::sdk::CreateSandboxRequest;
using qm::sdk::RunProcessEvent;
using qm::sdk::SdkError;
using qm::test::ScriptedPeer;

// Bodies are compared as text, so the order of keys counts as well as their values. Unset members
// are left out.
TEST(CreateSandboxBody, KeysAndOrder) {
  struct Case {
    const char* name;
    CreateSandboxRequest request;
    std::string body;
  };
  CreateSandboxRequest minimal;
  minimal.resources.cpus = 2;
  minimal.resources.memory_mb = 1024;

  CreateSandboxRequest timed = minimal;
  timed.timeout_secs = 300;
  timed.image = "img:1";

  // Two empty lists with different results: an entrypoint that is set but empty is written as [],
  // while empty file_systems leaves its key out.
  CreateSandboxRequest lists = minimal;
  lists.entrypoint = std::vector<std::string>{};
  lists.file_systems = {};

  CreateSandboxRequest full;
  full.image = "a\"b\\c";
  full.resources = {0.5, 512, 10240, std::vector<qm::sdk::CreateSandboxGpu>{{1, "A10"}}};
  full.timeout_secs = -1;
  full.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
  full.network = qm::sdk::CreateSandboxNetwork{true, {"10.0.0.0/8"}, {}};
  full.snapshot_id = "snap";
  full.name = "builder";
  full.file_systems = {{"fs-1", "/mnt/data"}};

  // JSON has no infinity, so cpus is written as null and the body stays valid JSON.
  CreateSandboxRequest not_finite = minimal;
  not_finite.resources.cpus = std::numeric_limits<double>::infinity();

  for (
      const auto& c : std::vector<Case>{
          {"minimal", minimal, R"({"resources":{"cpus":2.0,"memory_mb":1024}})"},
          {"timed", timed,
           R"({"image":"img:1","resources":{"cpus":2.0,"memory_mb":1024},"timeout_secs":300})"},
          {"empty lists", lists, R"({"resources":{"cpus":2.0,"memory_mb":1024},"entrypoint":[]})"},
          {"full", full,
           R"({"image":"a\"b\\c","resources":{"cpus":0.5,"memory_mb":512,"disk_mb":10240,)"
           R"("gpus":[{"count":1,"model":"A10"}]},"timeout_secs":-1,"entrypoint":["/bin/sh","-c"],)"
           R"("network":{"allow_internet_access":true,"allow_out":["10.0.0.0/8"],"deny_out":[]},)"
           R"("snapshot_id":"snap","name":"builder",)"
           R"("file_systems":[{"file_system_id":"fs-1","mount_path":"/mnt/data"}]})"},
          {"not finite", not_finite, R"({"resources":{"cpus":null,"memory_mb":1024}})"},
      }) {
    EXPECT_EQ(qm::sdk::create_sandbox_body(c.request), c.body) << c.name;
  }
}

// The kind member names the chosen target or operation, and the fields of that choice follow it.
// The hint is left out when none is given. Its part size, 8589934592, is 2 to the power 33, so
// cutting it to 32 bits would show.
TEST(BlobSignBody, Shapes) {
  using qm::sdk::BlobOperation;
  using qm::sdk::BlobSignRequest;
  using qm::sdk::BlobTarget;
  struct Case {
    BlobSignRequest request;
    std::string body;
  };
  for (
      const auto& c : std::vector<Case>{
          {{{BlobTarget::Artifact{"snap/rootfs.tar"}}, {BlobOperation::PutArtifact{}}},
           R"({"target":{"kind":"artifact","rel_path":"snap/rootfs.tar"},"op":{"kind":"put_artifact"}})"},
          {{{BlobTarget::Blob{"s3://b/m.json"}}, {BlobOperation::GetBlob{}}},
           R"({"target":{"kind":"blob","uri":"s3://b/m.json"},"op":{"kind":"get_blob"}})"},
          {{{BlobTarget::Artifact{"q\"\\"}},
            {BlobOperation::PutArtifact{qm::sdk::MultipartHint{100, 8589934592ull}}}},
           R"({"target":{"kind":"artifact","rel_path":"q\"\\"},"op":{"kind":"put_artifact",)"
           R"("multipart_hint":{"max_parts":100,"part_size_bytes":8589934592}}})"},
      }) {
    EXPECT_EQ(qm::sdk::blob_sign_body(c.request), c.body);
    EXPECT_TRUE(json::accept(c.body));
  }
}

class SandboxesTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share the peer and its directory. The process id in the
  // name keeps test processes running at the same time out of each other's files.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qm_sandboxes_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    peer_ = new ScriptedPeer(dir_);
  }
  // The peer goes first because it was constructed on dir_, which is then removed together with
  // the files the upload test leaves there.
  static void TearDownTestSuite() {
    delete peer_;
    fs::remove_all(dir_);
  }
  // Aborts instead of asserting, because the fatal gtest assertions need a function that returns
  // void.
  static qm::sdk::CloudClient cloud() {
    qm::sdk::CloudClientConfig config;
    config.base_url = peer_->url("/api");
    config.bearer_token = "tok";
    auto c = qm::sdk::build_cloud_client(std::move(config));
    if (!c) std::abort();
    return std::move(*c);
  }
  static qm::sdk::SandboxesClient sandboxes(bool namespaced = true) {
    return {cloud(), "team ns", namespaced};
  }
  // Two addresses go in, and the requests arrive at the peer, the second one. The sandbox id and
  // hint come back as request headers in FileCalls.
  static qm::sdk::SandboxProxyClient proxy() {
    return qm::sdk::sandbox_proxy_client(
        "https://api.example.com", cloud(), "sb-1", peer_->url(), "hint",
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  }
  // Reading also takes the request out of the log. If the log is empty, the failure is recorded
  // and an empty object returned, so looking up path gives null and a mismatch instead of an
  // access past the end.
  static json one_request() {
    auto log = peer_->log();
    EXPECT_EQ(log.size(), 1u) << log.dump();
    return log.empty() ? json::object() : log[0];
  }
  static std::optional<std::string> header(const json& r, std::string_view name) {
    return ScriptedPeer::header(r, name);
  }

  static inline fs::path dir_;
  static inline ScriptedPeer* peer_ = nullptr;
};

TEST_F(SandboxesTest, CreateSandbox) {
  CreateSandboxRequest req;
  req.resources.cpus = 1;
  req.resources.memory_mb = 256;
  const std::string reply =
      R"({"sandbox_id":"sb-9","status":"pending","routing_hint":"h","error_details":{"a":1},"extra":1})";
  peer_->script(json::array({{{"body", reply}}}));
  auto created = qm::sdk::create_sandbox(sandboxes(), req);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->value.sandbox_id, "sb-9");
  EXPECT_EQ(created->value.routing_hint, "h");
  EXPECT_EQ(created->value.error_details, json({{"a", 1}}));
  EXPECT_FALSE(created->value.name);
  auto r = one_request();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/v1/namespaces/team%20ns/sandboxes");
  EXPECT_EQ(r["body"], qm::sdk::create_sandbox_body(req));
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  // A traceparent value is a two-digit version, a hyphen and then 32 hex digits of trace id, so
  // offset 3 picks out the id, which must match the one returned to the caller.
  EXPECT_EQ(header(r, "traceparent")->substr(3, 32), created->trace_id);

  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
  };
  // A 504 whose body is a complete sandbox counts as success, and with any other body it fails
  // with the parse error instead of the status. A 502 is reported by its status. Even a 200 needs
  // both members: without status the error is at the closing brace, column 21.
  for (const auto& c : std::vector<Case>{
           {504, R"({"sandbox_id":"sb-9","status":"pending"})", std::nullopt},
           {504, "<html>gateway</html>", "expected value at line 1 column 1"},
           {502, "", "Server error: 502 Bad Gateway - Server error"},
           {200, R"({"sandbox_id":"sb-9"})", "missing field `status` at line 1 column 21"},
       }) {
    peer_->script(json::array({{{"status", c.status}, {"body", c.body}}}));
    auto out = qm::sdk::create_sandbox(sandboxes(false), req);
    EXPECT_EQ(one_request()["path"], "/api/sandboxes");
    if (!c.error) {
      EXPECT_TRUE(out) << c.status;
      continue;
    }
    ASSERT_FALSE(out) << c.status;
    EXPECT_EQ(out.error().text(), *c.error);
  }
}

TEST_F(SandboxesTest, DeleteSandbox) {
  // The id must stay a single path segment, so its slashes become %2F and the dots between them
  // can't climb to another path.
  auto deleted = qm::sdk::delete_sandbox(sandboxes(), "sb/../x y");
  ASSERT_TRUE(deleted);
  auto r = one_request();
  EXPECT_EQ(r["method"], "DELETE");
  EXPECT_EQ(r["path"], "/api/v1/namespaces/team%20ns/sandboxes/sb%2F..%2Fx%20y");

  // Dots aren't escaped, so an id of . or .. would form a dot segment, which URL handling resolves
  // away, and the DELETE would address a parent path. These ids are refused before anything is
  // sent.
  for (const char* id : {"", ".", ".."}) {
    auto refused = qm::sdk::delete_sandbox(sandboxes(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().is<SdkError::ClientError>());
  }
  EXPECT_TRUE(peer_->log().empty());

  peer_->script(json::array({{{"status", 404}, {"body", "gone"}}}));
  auto missing = qm::sdk::delete_sandbox(sandboxes(), "sb-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<SdkError::ServerError>()->status, 404);
  // Drops the 404 request so that the next test starts with an empty log.
  peer_->log();
}

TEST_F(SandboxesTest, FileCalls) {
  // The file path travels as a query value in form encoding, unlike the ids above: a space becomes
  // + and not %20, and in the second call ~ becomes %7E while * stays.
  auto written = qm::sdk::write_sandbox_file(proxy(), "/var/lib/a b.json", "{\"k\":1}");
  ASSERT_TRUE(written);
  auto r = one_request();
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["path"], "/api/v1/files?path=%2Fvar%2Flib%2Fa+b.json");
  EXPECT_EQ(r["body"], "{\"k\":1}");
  EXPECT_FALSE(header(r, "Content-Type"));
  EXPECT_EQ(header(r, "X-Quillmarsh-Sandbox-Id"), "sb-1");
  EXPECT_EQ(header(r, "X-Quillmarsh-Route-Hint"), "hint");
  EXPECT_EQ(header(r, "Authorization"), "Bearer tok");

  ASSERT_TRUE(qm::sdk::delete_sandbox_file(proxy(), "/tmp/x*y~"));
  r = one_request();
  EXPECT_EQ(r["method"], "DELETE");
  EXPECT_EQ(r["path"], "/api/v1/files?path=%2Ftmp%2Fx*y%7E");
  EXPECT_EQ(r["body_len"], 0);
}

TEST_F(SandboxesTest, UploadStreamsTheFile) {
  auto path = dir_ / "context.tar";
  // The 307205 bytes repeat with period 251, a prime, so the pattern doesn't line up with
  // power-of-two blocks, and a swapped or lost block would change the hash.
  std::string data(300 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(path, std::ios::binary) << data;

  std::vector<std::uint64_t> totals;
  auto uploaded = qm::sdk::upload_sandbox_file(proxy(), "/build/context.tar", path,
                                               [&](std::uint64_t n) { totals.push_back(n); });
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  auto r = one_request();
  EXPECT_EQ(r["path"], "/api/v1/files?path=%2Fbuild%2Fcontext.tar");
  // The body goes out with its exact length and not chunked. The callback receives running totals,
  // not block sizes, so they may not fall and the last one equals the file size.
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(header(r, "Transfer-Encoding"));
  EXPECT_EQ(r["body_len"], data.size());
  EXPECT_EQ(r["body_sha256"], qm::support::sha256_hex(data));
  ASSERT_FALSE(totals.empty());
  EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
  EXPECT_EQ(totals.back(), data.size());

  // An empty file is still sent, but without a progress call. The totals of the first upload have
  // to be cleared for that check to work.
  auto empty = dir_ / "empty";
  std::ofstream(empty).close();
  totals.clear();
  ASSERT_TRUE(qm::sdk::upload_sandbox_file(proxy(), "/e", empty,
                                           [&](std::uint64_t n) { totals.push_back(n); }));
  EXPECT_EQ(header(one_request(), "Content-Length"), "0");
  EXPECT_TRUE(totals.empty());

  auto missing = qm::sdk::upload_sandbox_file(proxy(), "/m", dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<SdkError::Io>());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(peer_->log().empty());
}

TEST_F(SandboxesTest, StartProcess) {
  const std::string info =
      R"({"pid":42,"status":"running","command":"sh","args":["-c"],"started_at":"t"})";
  // Refused names send nothing.
  for (const char* name : {"42", "web/1", ""}) {
    auto r = qm::sdk::start_process(proxy(), {{"command", "sh"}, {"name", name}});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is<SdkError::ClientError>());
  }
  EXPECT_TRUE(peer_->log().empty());

  // The refusal above concerns strings: 42 as a number passes, as do 12a, with a letter after its
  // digits, and a spec without a name. The body equals spec.dump(), so the spec goes out
  // unchanged.
  for (json spec : {json{{"command", "sh"}, {"name", 42}}, json{{"command", "sh"}, {"name", "12a"}},
                    json{{"command", "sh"}}}) {
    peer_->script(json::array({{{"body", info}}}));
    auto started = qm::sdk::start_process(proxy(), spec);
    ASSERT_TRUE(started) << spec.dump();
    EXPECT_EQ(started->value.pid, 42);
    auto r = one_request();
    EXPECT_EQ(r["path"], "/api/v1/processes");
    EXPECT_EQ(r["body"], spec.dump());
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }

  peer_->script(
      json::array({{{"body", R"({"status":"running","command":"sh","started_at":"t"})"}}}));
  auto missing = qm::sdk::start_process(proxy(), {{"command", "sh"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<SdkError::JsonWithError>());
  EXPECT_NE(missing.error().text().find("missing field `pid`"), std::string::npos);
  peer_->log();
}

// The header pair is spelled out with json::array because a braced list holding one pair that
// starts with a string would become a JSON object instead of a list of pairs.
json sse_reply(std::vector<std::string> chunks, std::string content_type = "text/event-stream") {
  return {{"headers", json::array({json::array({"Content-Type", content_type})})},
          {"chunks", chunks}};
}

// A start needs both pid and started_at, so pid 7 alone is dropped. Output needs line and
// timestamp and may be an array; with a line but no timestamp, the object still counts as an exit
// through its exit_code. Malformed JSON, text after the value, a stream that isn't a string and
// objects without the needed members are skipped and don't end the stream. The event name error
// changes nothing.
TEST_F(SandboxesTest, RunProcessStream) {
  // Events split across chunks anywhere, with every kind of payload.
  std::vector<std::string> chunks = {
      "data: {\"pid\":42,\"started_at\":\"2024-01-01T00:00:00Z\"}\n\nda",
      "ta: {\"line\":\"hello\",\"timestamp\":1}\r\n\r\n: keep-alive\n\ndata: "
      "[\"x\",2,\"stdout\"]\n",
      "\ndata: {\"pid\":7}\n\ndata: not json\n\ndata: {\"exit_code\":0} trailing\n\ndata:\n\n",
      "data: {\"line\":\"l\",\"exit_code\":1}\n\ndata: "
      "{\"line\":\"l\",\"timestamp\":1,\"stream\":5}\n\n",
      "data: {\"oom_killed\":true}\n\ndata: {}\n\nevent: error\ndata: "
      "{\"signal\":9,\"oom_killed\":true}\r\r",
      // Multi-line data; then an event that the stream ends inside, which never completed.
      "data: {\"exit_code\"\ndata: :2}\n\ndata: {\"exit_code\":3}",
  };
  peer_->script(json::array({sse_reply(chunks)}));
  // Events are handed over one by one, in order, after what the caller already has.
  std::vector<RunProcessEvent> events{RunProcessEvent{RunProcessEvent::Exited{7, {}, false}}};
  auto body = json{{"command", "/bin/sh"}, {"args", {"-lc", "true"}}};
  auto ran = qm::sdk::run_process_stream(
      proxy(), body, [&](RunProcessEvent& e) { events.push_back(std::move(e)); });
  ASSERT_TRUE(ran) << ran.error().text();
  auto r = one_request();
  EXPECT_EQ(r["path"], "/api/v1/processes/run");
  EXPECT_EQ(r["body"], body.dump());
  EXPECT_EQ(header(r, "Accept"), "text/event-stream");

  // One event from before the call plus six from the stream: pid 42, the lines hello and x, exit
  // code 1, signal 9 and exit code 2.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::get<RunProcessEvent::Exited>(events[0].event).exit_code, 7);
  auto& started = std::get<RunProcessEvent::Started>(events[1].event);
  EXPECT_EQ(started.pid, 42);
  auto& out = std::get<qm::sdk::OutputEvent>(events[2].event);
  EXPECT_EQ(out.line, "hello");
  EXPECT_FALSE(out.stream);
  EXPECT_EQ(std::get<qm::sdk::OutputEvent>(events[3].event).stream, "stdout");
  EXPECT_EQ(std::get<RunProcessEvent::Exited>(events[4].event).exit_code, 1);
  EXPECT_EQ(std::get<RunProcessEvent::Exited>(events[5].event).signal, 9);
  // Two data lines joined with LF.
  EXPECT_EQ(std::get<RunProcessEvent::Exited>(events[6].event).exit_code, 2);
}

// Events delivered before a failure are kept, so the count is 1 for bad bytes and for a cut
// connection, but 0 when status or content type is refused first. The content type is matched
// regardless of case and parameters. Byte C3 opens a two-byte UTF-8 character and 28 can't be its
// second byte, so that text fails to decode.
TEST_F(SandboxesTest, RunProcessStreamFailures) {
  struct Case {
    json reply;
    std::string error;
    std::size_t events;
  };
  const std::string started = "data: {\"pid\":1,\"started_at\":0}\n\n";
  for (const auto& c : std::vector<Case>{
           {sse_reply({started}, "Text/Event-Stream; charset=utf-8"), "", 1},
           {sse_reply({started}, "application/json"),
            "Client error: expected text/event-stream response from /api/v1/processes/run, got "
            "content-type: application/json",
            0},
           {json{{"headers", json::array()}, {"body", started}},
            "Client error: expected text/event-stream response from /api/v1/processes/run, got "
            "content-type: ",
            0},
           {json{{"status", 403}, {"body", ""}}, "Authorization failed: Forbidden", 0},
           {sse_reply({started, "data: \\xC3\\x28\n\n"}), "EventSource error: UTF8 error:", 1},
           {[&] {
              auto r = sse_reply({started, "data: {\"pid\""});
              r["truncate"] = true;
              return r;
            }(),
            "EventSource error: Transport error: error reading a body from connection", 1},
       }) {
    json reply = c.reply;
    // Bytes that JSON text cannot carry travel as Python escapes.
    if (reply.contains("chunks")) reply["escaped"] = true;
    peer_->script(json::array({reply}));
    std::vector<RunProcessEvent> events;
    auto ran = qm::sdk::run_process_stream(
        proxy(), json::object(), [&](RunProcessEvent& e) { events.push_back(std::move(e)); });
    // Empties the log before the assertions, since a failing ASSERT_FALSE leaves the test and
    // would pass the request on to the next one.
    peer_->log();
    EXPECT_EQ(events.size(), c.events) << c.error;
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << ran.error().text();
      continue;
    }
    ASSERT_FALSE(ran) << c.error;
    EXPECT_EQ(ran.error().text().substr(0, c.error.size()), c.error);
  }
}

// The reply is returned as parsed JSON without a required shape, so an empty object and a list
// both pass. Text after the first value is ignored, but a body that doesn't begin with JSON fails
// at column 1. A 403 carries the reply body as its reason, where the empty body in the previous
// test gave Forbidden.
TEST_F(SandboxesTest, SignBlob) {
  qm::sdk::BlobSignRequest req{{qm::sdk::BlobTarget::Artifact{"a"}},
                               {qm::sdk::BlobOperation::PutArtifact{}}};
  struct Case {
    json reply;
    std::optional<json> value;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {json{{"body", "{}"}}, json::object(), ""},
           {json{{"body", R"({"uri":"https://signed"} tail)"}}, json{{"uri", "https://signed"}},
            ""},
           {json{{"body", "[1]"}}, json::array({1}), ""},
           {json{{"body", "<html>"}}, std::nullopt, "expected value at line 1 column 1"},
           {json{{"status", 403}, {"body", "no"}}, std::nullopt, "Authorization failed: no"},
       }) {
    peer_->script(json::array({c.reply}));
    auto signed_ = qm::sdk::sign_blob(proxy(), req);
    auto r = one_request();
    EXPECT_EQ(r["path"], "/api/v1/blob/sign");
    EXPECT_EQ(r["body"], qm::sdk::blob_sign_body(req));
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    if (c.value) {
      ASSERT_TRUE(signed_) << signed_.error().text();
      EXPECT_EQ(signed_->value, *c.value);
      continue;
    }
    ASSERT_FALSE(signed_);
    EXPECT_EQ(signed_.error().text().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
