#include "support/net/docker_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <tuple>

#include "support/net/http.hpp"
#include "unit/core_test_support.hpp"
#include "unit/fake_docker_engine.hpp"
#include "unit/http_test_peer.hpp"
#include "unit/scripted_server.hpp"

namespace qm::support {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using FakeEngine = testing::FakeDockerEngine;
namespace fs = std::filesystem;

DockerEngine connected(const FakeEngine& fake, DockerOptions options = {}) {
  auto engine = DockerEngine::connect(fake.host(), options);
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().text());
  auto ping = engine->ping();
  EXPECT_TRUE(ping) << (ping ? "" : ping.error().text());
  return *engine;
}

struct Collected {
  std::vector<json> messages;
  DockerMessageSink sink() {
    return [this](const json& m) {
      messages.push_back(m);
      return true;
    };
  }
};

TEST(DockerEngine, ConnectAddresses) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> failures = {
      {"unix:///tmp/qm-missing.sock", "Socket not found: /tmp/qm-missing.sock"},
      {"unix://", "Socket path is missing: unix://"},
      {"https://example:2376", "URI scheme is not supported: https://example:2376"},
      // Port 0 reaches no engine; what is no port at all is refused as well.
      {"tcp://127.0.0.1:0",
       "Invalid port in tcp://127.0.0.1:0: a port is a number from 1 to 65535"},
      {"tcp://robot:pw@example:0/",
       "Invalid port in tcp://example:0/: a port is a number from 1 to 65535"},
      {"http://[::1]:65536",
       "Invalid port in http://[::1]:65536: a port is a number from 1 to 65535"},
      {"tcp://example:http",
       "Invalid port in tcp://example:http: a port is a number from 1 to 65535"},
      // A user name and password are not shown.
      {"ssh://user@example", "URI scheme is not supported: ssh://example"},
      {"https://robot:hunter2@example", "URI scheme is not supported: https://example"},
      {std::string("unix:///tmp/\xff"), "Socket not found: /var/run/docker.sock"},
  };
  for (const auto& [host, text] : failures) {
    if (!host->empty() && host->back() == '\xff' && std::filesystem::exists("/var/run/docker.sock"))
      continue;
    auto engine = DockerEngine::connect(host);
    ASSERT_FALSE(engine) << *host;
    EXPECT_EQ(engine.error().text(), text);
  }
  EXPECT_TRUE(DockerEngine::connect("tcp://127.0.0.1:1"));
  EXPECT_TRUE(DockerEngine::connect("http://127.0.0.1:1"));
  EXPECT_TRUE(DockerEngine::connect("tcp://127.0.0.1:65535"));
  // Set but empty is unset, as the Docker CLI takes it: the default socket.
  for (const std::optional<std::string>& host :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto to_default = DockerEngine::connect(host);
    if (std::filesystem::exists("/var/run/docker.sock")) {
      EXPECT_TRUE(to_default);
    } else {
      ASSERT_FALSE(to_default);
      EXPECT_EQ(to_default.error().text(), "Socket not found: /var/run/docker.sock");
    }
  }
  // Nothing listens there: the ping names the address.
  auto engine = DockerEngine::connect("tcp://127.0.0.1:1");
  auto ping = engine->ping();
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().text().find("127.0.0.1:1"), std::string::npos) << ping.error().text();
}

TEST(DockerEngine, AnAddressWithoutAPortGetsTheEnginesOwn) {
  // 2375 for plain HTTP and 2376 for TLS, as the Docker CLI has it. Nothing listens on these
  // ports here, so the ping's error names the address it went to.
  const DockerTls tls{"not a certificate", std::nullopt, std::nullopt};
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"tcp://127.0.0.1", false, "127.0.0.1:2375"},
      {"tcp://127.0.0.1:", false, "127.0.0.1:2375"},
      {"http://127.0.0.1/", false, "127.0.0.1:2375"},
      {"tcp://robot:hunter2@127.0.0.1", false, "127.0.0.1:2375"},
      {"tcp://[::1]", false, "[::1]:2375"},
      {"tcp://127.0.0.1", true, "127.0.0.1:2376"},
      {"tcp://127.0.0.1:1", true, "127.0.0.1:1"},
  };
  for (const auto& [host, with_tls, address] : cases) {
    SCOPED_TRACE(host);
    DockerOptions options;
    if (with_tls) options.tls = tls;
    auto engine = DockerEngine::connect(host, options);
    ASSERT_TRUE(engine) << engine.error().text();
    auto ping = engine->ping();
    ASSERT_FALSE(ping);
    EXPECT_NE(ping.error().text().find(fmt::format(" at {}: ", address)), std::string::npos)
        << ping.error().text();
    EXPECT_EQ(ping.error().text().find("hunter2"), std::string::npos);
  }
}

// The path of an address goes before every request's own, both as written: the Docker CLI
// resolves no dot segment in it either.
TEST(DockerEngine, AnAddressPathIsSentAsWritten) {
  testing::TempDir dir;
  qm::test::ScriptedPeer peer(dir.path());
  json reply = {{"status", 200}, {"body", "OK"}};
  reply["headers"] = json::array({json::array({"Api-Version", "1.41"})});
  peer.script(json::array({reply}));
  auto engine = DockerEngine::connect(fmt::format("tcp://127.0.0.1:{}/a/../b/.", peer.port()));
  ASSERT_TRUE(engine) << engine.error().text();
  auto ping = engine->ping();
  ASSERT_TRUE(ping) << ping.error().text();
  auto seen = peer.log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/a/../b/./_ping");
}

TEST(DockerEngine, TlsFilesAreReadOnceThroughTheFileReader) {
  testing::TempDir dir;
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "DOCKER_TLS_VERIFY") return "1";
    if (name == "DOCKER_CERT_PATH") return dir.path().string();
    return std::nullopt;
  };
  const std::string d = dir.path().string();
  testing::write_text(dir / "ca.pem", "CA PEM");
  auto ca_only = docker_tls_from_env(env);
  ASSERT_TRUE(ca_only && *ca_only) << (ca_only ? "" : ca_only.error().text());
  EXPECT_EQ((*ca_only)->ca_pem, "CA PEM");
  EXPECT_FALSE((*ca_only)->cert_pem);
  testing::write_text(dir / "cert.pem", "CERT PEM");
  testing::write_text(dir / "key.pem", "KEY PEM");
  auto all = docker_tls_from_env(env);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->cert_pem, "CERT PEM");
  EXPECT_EQ((*all)->key_pem, "KEY PEM");

  // Each file is judged on the descriptor it is read from: a kernel file, whose size says
  // nothing of what it yields, and a FIFO are refused by name.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ca.pem", "/proc/self/status",
       "could not read the CA certificate " + d +
           "/ca.pem: a kernel file: its size does not tell what it holds"},
      {"cert.pem", "",
       "could not read " + d + "/cert.pem: not a regular file: a named pipe (FIFO)"},
      {"key.pem", "/dev/null", "could not read " + d + "/key.pem: not a regular file: a device"},
  };
  for (const auto& [file, target, error] : cases) {
    SCOPED_TRACE(file);
    const fs::path path = dir / file;
    const std::string kept = testing::read_text(path);
    fs::remove(path);
    if (target.empty()) {
      ::mkfifo(path.c_str(), 0600);
    } else {
      fs::create_symlink(target, path);
    }
    auto refused = docker_tls_from_env(env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), error);
    fs::remove(path);
    testing::write_text(path, kept);
  }
}

TEST(DockerEngine, VersionIsTheLowerOfOursAndTheEngines) {
  EXPECT_EQ(lower_api_version("1.52", "1.41"), "1.41");
  EXPECT_EQ(lower_api_version("1.52", "1.60"), "1.52");
  EXPECT_EQ(lower_api_version("1.52", "2.0"), "1.52");
  EXPECT_EQ(lower_api_version("1.52", "1.9"), "1.9");
  EXPECT_EQ(lower_api_version("1.52", "garbage"), "1.52");

  // An engine that refuses newer versions is served at its own.
  FakeEngine old("ok", "1.41");
  DockerEngine engine = connected(old);
  EXPECT_EQ(engine.api_version(), "1.41");
  Collected got;
  ASSERT_TRUE(engine.build("api:latest", "ctx", std::nullopt, got.sink()));
  EXPECT_EQ(old.requests().back()["path"], "/v1.41/build");

  FakeEngine newer("ok", "1.60");
  EXPECT_EQ(connected(newer).api_version(), "1.52");
}

TEST(DockerEngine, BuildStreamsMessagesInOrder) {
  FakeEngine fake("ok");
  DockerEngine engine = connected(fake);
  Collected got;
  const json config = {{"registry.example:5000", {{"username", "u"}, {"password", "p?>>~"}}}};
  ASSERT_TRUE(engine.build("api:1.0", std::string(100000, 'x'), config, got.sink()));
  ASSERT_EQ(got.messages.size(), 6u);
  EXPECT_EQ(got.messages[0]["stream"], "Step 1/2 : FROM base\n");
  EXPECT_EQ(got.messages[4]["aux"]["ID"], "sha256:0123");
  const json req = fake.requests().back();
  EXPECT_EQ(req["query"]["t"], "api:1.0");
  EXPECT_EQ(req["query"]["dockerfile"], "Dockerfile");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/x-tar");
  EXPECT_EQ(req["body_size"], 100000);
  EXPECT_EQ(req["registry_config"], config);
  EXPECT_FALSE(req["headers"].contains("Expect"));
}

TEST(DockerEngine, StreamFaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut", "error reading the Docker engine's reply"},
      {"empty-500", "Docker responded with status code 500: (empty response)"},
      {"bad-json", "the Docker engine sent a line that is not JSON: this is not json"},
      // Shown as one field of the line, and its first 200 bytes only.
      {"bad-json-long", "the Docker engine sent a line that is not JSON: \\x1b[31mred\\x07 " +
                            std::string(190, 'z') + " \u2026 (111 more bytes)"},
      {"long-line", "a Docker stream message is longer than 16777216 bytes"},
  };
  for (const auto& [scenario, text] : cases) {
    SCOPED_TRACE(scenario);
    FakeEngine fake(scenario);
    DockerEngine engine = connected(fake);
    Collected got;
    auto r = engine.build("api:latest", "ctx", std::nullopt, got.sink());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(text)) << r.error().text();
  }
  {
    // A refused request's body is shown up to the display cap, the rest counted.
    FakeEngine fake("big-500");
    DockerEngine engine = connected(fake);
    Collected got;
    auto r = engine.build("api:latest", "ctx", std::nullopt, got.sink());
    ASSERT_FALSE(r);
    const std::string prefix = "Docker responded with status code 500: engine trouble engine";
    EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix);
    const std::size_t total = 15 << 16;
    EXPECT_TRUE(
        r.error().text().ends_with(fmt::format(" \u2026 ({} more bytes)", total - kErrorBodyShown)))
        << r.error().text().size();
    EXPECT_LT(r.error().text().size(), kErrorBodyShown + 100);
  }
  {
    // Its JSON "message" is read from the whole body, however long.
    FakeEngine fake("big-json-500");
    DockerEngine engine = connected(fake);
    Collected got;
    auto r = engine.build("api:latest", "ctx", std::nullopt, got.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Docker responded with status code 500: no space left");
  }
  // A sink that stops ends the read without an error of the client's.
  FakeEngine fake("error-mid-build");
  DockerEngine engine = connected(fake);
  std::vector<json> seen;
  auto r = engine.build("api:latest", "ctx", std::nullopt, [&](const json& m) {
    seen.push_back(m);
    return !m.contains("errorDetail");
  });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["errorDetail"]["message"], "RUN failed: exit 1");
}

TEST(DockerEngine, WhatTheSinkThrowsIsThrownOnceTheTransferHasEnded) {
  // An allocation that fails while a message is handled ends the call with that failure,
  // and the engine serves the next call.
  FakeEngine fake("error-mid-build");
  DockerEngine engine = connected(fake);
  int calls = 0;
  EXPECT_THROW((void)engine.build("api:latest", "ctx", std::nullopt,
                                  [&](const json&) -> bool {
                                    ++calls;
                                    throw std::bad_alloc();
                                  }),
               std::bad_alloc);
  EXPECT_EQ(calls, 1);
  Collected got;
  auto r = engine.build("api:latest", "ctx", std::nullopt, got.sink());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(got.messages.empty());
}

// An engine for one request, played by a thread of the test.
using ScriptedEngine = test::ScriptedServer;

// The time-out bounds the wait for the response head, and says how long it was; once the head
// has come, the body streams for as long as it takes. Both kinds of case run at once.
TEST(DockerEngine, TimeOutBoundsTheHeadOnly) {
  // An engine that reads the request and never answers: the time-out is certain.
  struct Silent {
    std::chrono::milliseconds limit;
    std::string said;
  };
  const std::vector<Silent> silent = {{1000ms, "1 s"}, {1500ms, "1.5 s"}, {300ms, "0.3 s"}};
  std::vector<std::unique_ptr<ScriptedEngine>> silent_engines;
  std::vector<std::future<std::string>> silent_errors;
  for (const Silent& c : silent) {
    silent_engines.push_back(std::make_unique<ScriptedEngine>([](ScriptedEngine& e, int fd) {
      (void)e.readable(fd);  // until the client hangs up, or the test lets go
    }));
    silent_errors.push_back(std::async(std::launch::async, [&c, &e = *silent_engines.back()] {
      auto engine = DockerEngine::connect(e.host(), DockerOptions{c.limit});
      if (!engine) return engine.error().text();
      Collected got;
      auto r = engine->build("api:latest", "ctx", std::nullopt, got.sink());
      return r ? std::string("built") : r.error().text();
    }));
  }

  // An engine that answers the head at once, then holds the rest of the stream until the
  // client's limit has certainly passed: the client is not cut off.
  constexpr auto kLimit = 2s;
  ScriptedEngine slow_body([&](ScriptedEngine& e, int fd) {
    if (!ScriptedEngine::send_all(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n" +
                                      ScriptedEngine::chunk("{\"stream\":\"at once\\n\"}\r\n")))
      return;
    std::this_thread::sleep_until(e.request_read() + kLimit + 100ms);
    if (!ScriptedEngine::send_all(
            fd, ScriptedEngine::chunk("{\"stream\":\"past the limit\\n\"}\r\n") +
                    ScriptedEngine::chunk("{\"aux\":{\"ID\":\"sha256:0123\"}}\r\n") + "0\r\n\r\n"))
      return;
    (void)e.readable(fd);  // until the client hangs up
  });
  auto engine = DockerEngine::connect(slow_body.host(), DockerOptions{kLimit});
  ASSERT_TRUE(engine) << engine.error().text();
  Collected got;
  auto built = engine->build("api:latest", "ctx", std::nullopt, got.sink());
  EXPECT_TRUE(built) << built.error().text();
  EXPECT_EQ(got.messages, (std::vector<json>{{{"stream", "at once\n"}},
                                             {{"stream", "past the limit\n"}},
                                             {{"aux", {{"ID", "sha256:0123"}}}}}));

  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(silent[i].said);
    ScriptedEngine& e = *silent_engines[i];
    EXPECT_EQ(silent_errors[i].get(),
              fmt::format("no response from the Docker engine at {} within {}", e.host(),
                          silent[i].said));
    e.finish();
    // It was the answer that was waited for: the request had come whole.
    EXPECT_TRUE(e.request().starts_with("POST /v1.52/build?")) << e.request();
  }
}

TEST(DockerEngine, PushAlwaysSendsBase64UrlAuth) {
  FakeEngine fake("ok");
  DockerEngine engine = connected(fake);
  Collected none;
  ASSERT_TRUE(engine.push("127.0.0.1:5000/team/api", "1.0", json::object(), none.sink()));
  EXPECT_EQ(none.messages.front()["status"], "The push refers to repository [x]");
  const json creds = {{"username", "u"}, {"password", "\xfb\xff?>"}, {"serveraddress", "r"}};
  Collected with;
  ASSERT_TRUE(engine.push("api", "latest", creds, with.sink()));
  const auto reqs = fake.requests();
  EXPECT_EQ(reqs[reqs.size() - 2]["registry_auth"], json::object());
  EXPECT_EQ(reqs[reqs.size() - 2]["path"], "/v1.41/images/127.0.0.1%3A5000%2Fteam%2Fapi/push");
  EXPECT_EQ(reqs.back()["registry_auth"]["username"], "u");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");

  EXPECT_TRUE(engine.tag("api:latest", "127.0.0.1:5000/api", "latest"));
  EXPECT_EQ(fake.requests().back()["query"]["repo"], "127.0.0.1:5000/api");
  for (std::string_view bad : {"", ".", ".."}) {
    auto r = engine.tag(bad, "x", "y");
    ASSERT_FALSE(r);
  }
}

}  // namespace
}  // namespace qm::support
