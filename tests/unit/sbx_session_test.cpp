/*
 * Pins down the byte and text formats the sandbox session commands use, then drives the terminal
 * writer against real pipes. The protocol and token tests are plain calls on values and contact no
 * server. The TerminalOutput tests run coroutines on an executor while a pipe stands in for the
 * terminal: a write queues bytes and is held back when the queue is over its limit, drain waits
 * for the queue, and stop drops what is left. A reader thread ends only after the test closes the
 * pipe or signals it, so that step must come before the join.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cli/commands/sbx/session/pty_protocol.hpp"
#include "cli/commands/sbx/session/pty_tokens.hpp"
#include "cli/commands/sbx/session/session_commands.hpp"
#include "cli/commands/sbx/session/terminal_output.hpp"
#include "cli/commands/sbx/session/tunnel_protocol.hpp"
#include "support/async.hpp"

using namespace std::string_literals;

namespace {

using namespace qm::cli;
using qm::support::WsError;
using qm::support::WsMessage;

// Sets no credential, organization or project. The cases for a missing credential and for empty
// cache key fields rest on that, so set such values in the test that needs them.
CliContext context() {
  CliContext c;
  c.api_url = "http://127.0.0.1:8900";
  c.namespace_ = "default";
  return c;
}

TEST(PtyProtocol, WebSocketUrl) {
  EXPECT_EQ(pty_websocket_url("https://sandbox.example.com", "s1", "tok"),
            "wss://sandbox.example.com/api/v1/pty/s1/ws?token=tok");
  EXPECT_EQ(pty_websocket_url("http://localhost:9443", "s1", "tok"),
            "ws://localhost:9443/api/v1/pty/s1/ws?token=tok");
  EXPECT_EQ(pty_websocket_url("http://h/?next=http://x", "s", "t"),
            "ws://h/?next=ws://x/api/v1/pty/s/ws?token=t");
  // The session ID is one path segment whatever it holds.
  EXPECT_EQ(pty_websocket_url("http://h", "../processes/web", "t"),
            "ws://h/api/v1/pty/..%2Fprocesses%2Fweb/ws?token=t");
  // Percent-encoding would not help with these: dots are unreserved characters and stay as they
  // are, so "." and ".." would still act as path steps, and an empty ID would leave an empty
  // segment. They are refused as usage errors instead.
  for (const char* bad : {"", ".", ".."}) {
    auto refused = pty_session_segment(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().text(), fmt::format("invalid PTY session ID: \"{}\"", bad));
    EXPECT_TRUE(refused.error().is<CliError::Usage>());
  }
}

TEST(PtyProtocol, Frames) {
  EXPECT_EQ(pty_ready_frame(), "\x02"s);
  // After the type byte come columns, then rows, each as 16 bits with the high byte first: 80 is
  // 00 50 and 24 is 00 18. The s suffix keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(pty_resize_frame(80, 24), "\x01\x00\x50\x00\x18"s);
  // The literal is in two pieces because a hex escape takes every hex digit that follows: "\x00ab"
  // would be the single byte 0xab.
  EXPECT_EQ(pty_data_frame("ab"),
            "\x00"
            "ab"s);
}

TEST(PtyProtocol, IncomingMessages) {
  using Kind = PtyIncoming::Kind;
  struct Case {
    WsMessage message;
    Kind kind;
    std::string output;
    // Empty for anything but an exit, and also for an exit whose code is absent or unreadable.
    std::optional<std::int32_t> status;
  };
  // An exit frame needs four bytes after its type, read as a signed big-endian number: 00 00 00 07
  // is 7 and ff ff ff ff is -1. A fifth byte is ignored, but with only three the whole frame is. A
  // close ends the session whatever its reason says; a code is taken only from "exit:" followed
  // directly by a whole number that fits 32 bits, so "exit: 42", "exit:4x" and 99999999999 give an
  // exit without status.
  const Case cases[] = {
      {WsMessage::binary("\x00hi"s), Kind::Output, "hi", std::nullopt},
      {WsMessage::binary("\x00"s), Kind::Output, "", std::nullopt},
      {WsMessage::binary(""), Kind::Ignore, "", std::nullopt},
      {WsMessage::binary("\x03\x00\x00\x00\x07"s), Kind::Exit, "", 7},
      {WsMessage::binary("\x03\xff\xff\xff\xff\x09"s), Kind::Exit, "", -1},
      {WsMessage::binary("\x03\x00\x00\x07"s), Kind::Ignore, "", std::nullopt},
      {WsMessage::binary("\x09zz"s), Kind::Ignore, "", std::nullopt},
      {WsMessage::text("\x00hi"s), Kind::Ignore, "", std::nullopt},
      {WsMessage::ping("p"), Kind::Ignore, "", std::nullopt},
      {WsMessage::close(), Kind::Exit, "", std::nullopt},
      {WsMessage::close(1000, "exit:42"), Kind::Exit, "", 42},
      {WsMessage::close(1000, "exit:+42"), Kind::Exit, "", 42},
      {WsMessage::close(1000, "exit:-1"), Kind::Exit, "", -1},
      {WsMessage::close(1000, "exit:"), Kind::Exit, "", std::nullopt},
      {WsMessage::close(1000, "exit: 42"), Kind::Exit, "", std::nullopt},
      {WsMessage::close(1000, "exit:4x"), Kind::Exit, "", std::nullopt},
      {WsMessage::close(1000, "exit:99999999999"), Kind::Exit, "", std::nullopt},
      {WsMessage::close(1000, "exit:-2147483648"), Kind::Exit, "", INT32_MIN},
      {WsMessage::close(1000, "bye"), Kind::Exit, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.data);
    auto in = read_pty_message(c.message);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(std::string(in.output), c.output);
    EXPECT_EQ(in.status, c.status);
  }
}

TEST(PtyProtocol, RoutingHeaders) {
  auto c = context();
  c.api_key = "key";
  // Set beside the API key to show which one wins: the expected headers hold "Bearer key" and
  // nothing of this token.
  c.personal_access_token = "pat";
  c.organization = "org";
  c.project = "proj";
  ResolvedSandbox local{"box1", "http://localhost:9443", "box1.local", "hint", std::nullopt};
  auto headers = websocket_routing_headers(c, local);
  ASSERT_TRUE(headers);
  HeaderPairs want = {{"authorization", "Bearer key"},
                      {"x-forwarded-organization-id", "org"},
                      {"x-forwarded-project-id", "proj"},
                      {"host", "box1.local"},
                      {"x-quillmarsh-route-hint", "hint"}};
  EXPECT_EQ(*headers, want);

  // With neither a host nor a route hint, the sandbox is named by its ID in a header. The local
  // sandbox above has both and gets no such header.
  ResolvedSandbox hosted{"box1", "https://sandbox.example.com", std::nullopt, std::nullopt,
                         std::nullopt};
  // A missing credential is no error here: the authorization header is just left out.
  // tunnel_headers refuses the same context.
  auto none = context();
  headers = websocket_routing_headers(none, hosted);
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (HeaderPairs{{"x-quillmarsh-sandbox-id", "box1"}}));

  auto bad = context();
  // A line break cannot stand in a header value. The call fails and names the field, rather than
  // sending the request without the header.
  bad.organization = "a\nb";
  auto failed = websocket_routing_headers(bad, hosted);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "invalid organization id header: failed to parse header value");
}

TEST(TunnelProtocol, Url) {
  // Only scheme, host and port of the base survive; its path and query are replaced, where
  // pty_websocket_url would have kept them.
  EXPECT_EQ(*tunnel_websocket_url("http://127.0.0.1:9443/some/path?x=1", 8080),
            "ws://127.0.0.1:9443/api/v1/tunnels/tcp?port=8080");
  EXPECT_EQ(*tunnel_websocket_url("https://sandbox.example.com", 22),
            "wss://sandbox.example.com/api/v1/tunnels/tcp?port=22");
  // Port 80 is the default for ws, so the parsed URL is written without it.
  EXPECT_EQ(*tunnel_websocket_url("http://h:80", 1), "ws://h/api/v1/tunnels/tcp?port=1");
  // This one parses as a URL, but its scheme has no websocket counterpart, so it fails at a later
  // step and with another message than the text below, which does not parse at all.
  auto custom = tunnel_websocket_url("custom://h/x", 1);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().text(), "failed to convert proxy URL to websocket URL");
  auto broken = tunnel_websocket_url("not a url", 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "invalid sandbox proxy base URL: not a url");
  // The parse failure is kept as the cause, so the underlying reason can still be reported.
  EXPECT_NE(broken.error().source(), nullptr);
}

TEST(TunnelProtocol, NeedsACredential) {
  ResolvedSandbox s{"box1", "http://h", std::nullopt, std::nullopt, std::nullopt};
  auto r = tunnel_headers(context(), s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CliError::Auth>());
  EXPECT_EQ(r.error().text(), "No authentication configured");
}

TEST(TunnelProtocol, ExpectedClose) {
  // The system error is set only for a nonzero number, so kinds other than Io carry an empty one.
  auto err = [](WsError::Kind k, int e = 0) {
    WsError w{k, "x", {}};
    if (e) w.io = std::error_code(e, std::system_category());
    return w;
  };
  using K = WsError::Kind;
  EXPECT_TRUE(is_expected_close(err(K::ConnectionClosed), false));
  EXPECT_TRUE(is_expected_close(err(K::AlreadyClosed), false));
  // The second argument decides about resets: a connection reset, whether reported as its own kind
  // or as ECONNRESET, is expected only when it is true. The two closed kinds are expected even
  // when it is false, while ECONNREFUSED and protocol errors stay unexpected even when it is true.
  EXPECT_FALSE(is_expected_close(err(K::ResetWithoutClosingHandshake), false));
  EXPECT_TRUE(is_expected_close(err(K::ResetWithoutClosingHandshake), true));
  EXPECT_FALSE(is_expected_close(err(K::Io, ECONNRESET), false));
  EXPECT_TRUE(is_expected_close(err(K::Io, ECONNRESET), true));
  EXPECT_FALSE(is_expected_close(err(K::Io, ECONNREFUSED), true));
  EXPECT_FALSE(is_expected_close(err(K::Protocol), true));

  WsError refused{K::Handshake, "HTTP error: 404 Not Found", {}, 404, "Not Found"};
  EXPECT_EQ(tunnel_connect_error(refused).message(),
            "websocket handshake failed with HTTP 404 Not Found");
  // 599 has no standard reason phrase and the error carries none, so a placeholder fills its place
  // in the message.
  WsError odd{K::Handshake, "HTTP error: 599", {}, 599, ""};
  EXPECT_EQ(tunnel_connect_error(odd).message(),
            "websocket handshake failed with HTTP 599 <unknown status code>");
}

TEST(PtyTokens, CacheKey) {
  auto c = context();
  // Empty organization and project keep their separators, which gives the three bars in a row.
  // Without them, an organization "x" alone and a project "x" alone would share one key. The
  // namespace is set in this context but is not part of the key.
  EXPECT_EQ(pty_token_cache_key(c, "box1", "s1"), "http://127.0.0.1:8900|||box1|s1");
  c.organization = "o";
  c.project = "p";
  EXPECT_EQ(pty_token_cache_key(c, "box1", "s1"), "http://127.0.0.1:8900|o|p|box1|s1");
}

TEST(PtyTokens, ScalarText) {
  using nlohmann::json;
  EXPECT_EQ(json_scalar_text(json(nullptr)), std::nullopt);
  EXPECT_EQ(json_scalar_text(json(true)), "true");
  EXPECT_EQ(json_scalar_text(json(-3)), "-3");
  EXPECT_EQ(json_scalar_text(json(2.5)), "2.5");
  // The no-break space is trimmed like an ordinary one. Text that is blank after trimming counts
  // as absent, just as null does.
  EXPECT_EQ(json_scalar_text(json("  x \u00a0")), "x");
  EXPECT_EQ(json_scalar_text(json("   ")), std::nullopt);
  // Arrays and objects are not refused but written as compact JSON, so an unexpected value still
  // shows up as text.
  EXPECT_EQ(json_scalar_text(json::array()), "[]");
  EXPECT_EQ(json_scalar_text(json{{"a", 1}}), "{\"a\":1}");
}

TEST(PtyTokens, ListingShapes) {
  using nlohmann::json;
  auto entries = [](const json& reply) {
    return parse_pty_session_listing(reply, std::size_t{16} << 20);
  };
  json one = {{"session_id", "s1"}};
  // The array of sessions may come under any of these member names.
  for (const char* member : {"sessions", "items", "pty_sessions", "ptySessions"}) {
    auto r = entries(json{{member, json::array({one})}});
    ASSERT_TRUE(r) << member;
    EXPECT_EQ(r->size(), 1u);
  }
  EXPECT_EQ(entries(json::array({one}))->front().session_id, "s1");
  // An object that is itself an entry is taken as a listing of one.
  EXPECT_EQ(entries(json{{"sessionId", "only"}})->front().session_id, "only");
  struct Fail {
    json reply;
    const char* text;
  };
  // A member that is present but null still decides: a null "sessions" is an error although
  // "pty_sessions" holds an array, and a null "session_id" is not made good by "sessionId". A
  // blank ID counts as missing. Objects of unknown shape and replies that are no container at all
  // get different messages.
  const Fail fails[] = {
      {json{{"sessions", nullptr}, {"pty_sessions", json::array()}},
       "unexpected PTY session listing shape: expected an array"},
      {json::object(), "unexpected PTY session listing response shape"},
      {json("x"), "unexpected PTY session listing response type"},
      {json(3), "unexpected PTY session listing response type"},
      {json::array({1}), "unexpected PTY session entry shape"},
      {json::array({json{{"session_id", nullptr}, {"sessionId", "s"}}}),
       "PTY session entry is missing session_id"},
      {json::array({json{{"session_id", "  "}}}), "PTY session entry is missing session_id"},
  };
  for (const auto& f : fails) {
    auto r = entries(f.reply);
    ASSERT_FALSE(r) << f.reply.dump();
    EXPECT_EQ(r.error().text(), f.text);
  }
}

TEST(PtyTokens, EntryFields) {
  using nlohmann::json;
  auto parse = [](json entry) {
    // The entry is returned by value, as the listing it comes from is a temporary that ends with
    // this statement. It is dereferenced unchecked, so an entry given here must have a valid
    // session ID.
    return parse_pty_session_listing(json::array({entry}), std::size_t{16} << 20)->front();
  };
  // Null arguments are skipped and the number is written as text, all joined with single spaces
  // after the command.
  EXPECT_EQ(parse({{"session_id", "s"}, {"command", "bash"}, {"args", {"-l", nullptr, 3}}}).command,
            "bash -l 3");
  // An empty "args" gives way to "argv", unlike a null status, which hides "state" further down.
  EXPECT_EQ(parse({{"session_id", "s"},
                   {"command", "bash"},
                   {"args", json::array()},
                   {"argv", {"-c", "ls"}}})
                .command,
            "bash -c ls");
  EXPECT_EQ(parse({{"session_id", "s"}, {"cmd", "top"}}).command, "top");
  // Arguments without a command make up the command text by themselves.
  EXPECT_EQ(parse({{"session_id", "s"}, {"args", {"a", "b"}}}).command, "a b");
  EXPECT_EQ(parse({{"session_id", "s"}}).command, std::nullopt);
  EXPECT_EQ(parse({{"session_id", "s"}, {"status", nullptr}, {"state", "running"}}).status,
            std::nullopt);
  EXPECT_EQ(parse({{"session_id", "s"}, {"clients", 2}}).clients, "2");
  EXPECT_EQ(parse({{"session_id", "s"}, {"clients", json::array()}}).clients, "[]");
  EXPECT_EQ(parse({{"session_id", "s"}, {"attachToken", "t"}}).token, "t");
}

TEST(PtyListing, TableMasksJsonKeeps) {
  std::vector<PtySessionEntry> entries = {
      {"s1", "bash", "running", "2", "2024-01-01", std::string(40, 'T')},
      {"s2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "short"},
  };
  auto table = *render_pty_table(entries, std::size_t{16} << 20);
  // Of the 40 characters the first ten are shown, then four stars. The next check looks for eleven
  // in a row, so even one more visible character fails.
  EXPECT_NE(table.find("TTTTTTTTTT****"), std::string::npos);
  EXPECT_EQ(table.find(std::string(11, 'T')), std::string::npos);
  // A token this short is not shown even in part, since a ten-character prefix would give it away
  // whole.
  EXPECT_EQ(table.find("short"), std::string::npos);
  auto json = nlohmann::json::parse(render_pty_json(entries));
  EXPECT_EQ(json[0]["token"], std::string(40, 'T'));
  EXPECT_EQ(json[1]["command"], nullptr);
  // The prefix is 19 characters long: it fixes the two-space indentation and "clients" as the
  // first key, ahead of "command".
  EXPECT_EQ(render_pty_json(entries).substr(0, 19), "[\n  {\n    \"clients\"");
}

TEST(SshSession, TerminalType) {
  EXPECT_EQ(session_terminal_type("screen-256color"), "screen-256color");
  // A remote host may well lack a terminfo entry for xterm-kitty, so it is replaced by a common
  // type. The upper-case name and an unset one get the same fallback.
  EXPECT_EQ(session_terminal_type("xterm-kitty"), "xterm-256color");
  EXPECT_EQ(session_terminal_type("XTERM"), "xterm-256color");
  EXPECT_EQ(session_terminal_type(std::nullopt), "xterm-256color");
}

namespace async = qm::support::async;

TEST(TerminalOutput, WritesEverythingInOrderAndHoldsTheWriterBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string read;
  // Reads until end of file, which comes only once the write end is closed. The test therefore
  // closes fds[1] before it joins this thread; the other way round, the join would never return.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) read.append(buffer, n);
  });
  std::string sent;
  constexpr std::size_t kLimit = 4096;
  auto r = async::run_main([&](async::Executor ex) -> async::Awaitable<void> {
    auto output = TerminalOutput::start(ex, fds[1], kLimit);
    // Lengths run from 1 up to at most 9000: i = 92 gives 1 + 8924 = 8925 bytes, over twice the
    // limit, and i = 93 wraps round to 22.
    for (int i = 0; i < 200; ++i) {
      // Sizes across the limit and the piece, some bigger than both.
      std::string chunk(1 + (i * 97) % 9000, static_cast<char>('a' + i % 26));
      // Recorded before the write, because the move below leaves the chunk without its content.
      sent += chunk;
      co_await output->write(std::move(chunk));
      // The queue may pass its limit by the one chunk just written, and 9000 is the largest length
      // the formula can give.
      EXPECT_LE(output->pending(), kLimit + 9000);
    }
    co_await output->write("");
    EXPECT_TRUE(co_await output->drain(std::chrono::seconds(60)));
    EXPECT_EQ(output->pending(), 0u);
    // Returns whether anything was dropped; after a full drain there is nothing left to drop.
    EXPECT_FALSE(output->stop());
    co_await output->write("dropped");
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read.size(), sent.size());
  // Compared as a bool, so that a mismatch does not print both long strings; the sizes above give
  // the readable hint.
  EXPECT_TRUE(read == sent);
}

TEST(TerminalOutput, DrainWaitsForWhatWasQueuedNotForLaterOutput) {
  // A peer that goes on printing after the session has ended, to a terminal that reads: the
  // drain ends once what waited at its start is out, not when the peer stops. The terminal
  // reads only while the peer is well ahead of it, so the queue never runs empty meanwhile.
  // The pipe's ends stay open: the abandoned writer may still wait in a write on it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Shrinks the pipe so that it hides little of what is queued. On success fcntl returns the
  // capacity it set, hence the check for more than zero.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  constexpr std::size_t kLimit = 64 << 10;
  constexpr std::size_t kChunk = 4096;
  // Far more than gets through while a sound drain takes out the queue and waits its stall.
  constexpr std::size_t kFlood = std::size_t{1} << 30;
  // The sign for the reader to end. Counting cannot reach it, as the flood adds at most kFlood
  // bytes.
  constexpr std::size_t kOver = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> queued = 0;
  std::thread reader([&] {
    char buffer[4096];
    for (std::size_t read = 0;;) {
      // Stays half the limit, 32768 bytes, behind what was queued. The wait blocks only while the
      // value is still q, so an increase between load and wait is not missed.
      std::size_t q;
      while ((q = queued.load()) < read + kLimit / 2) queued.wait(q);
      auto n = ::read(fds[0], buffer, sizeof buffer);
      // Looks for the end sign after the read too, since the test's last byte may be what woke it.
      if (n <= 0 || queued.load() == kOver) break;
      read += static_cast<std::size_t>(n);
    }
  });
  bool ended = false;
  auto r = async::run_main([&](async::Executor ex) -> async::Awaitable<void> {
    auto output = TerminalOutput::start(ex, fds[1], kLimit);
    // The coroutine gets its state as parameters, which live in its frame. Captures would belong
    // to the temporary lambda, which is gone while the coroutine still runs.
    auto flood =
        async::spawn(ex,
                     [](std::shared_ptr<TerminalOutput> out, const bool& ended,
                        std::atomic<std::size_t>& queued) -> async::Awaitable<int> {
                       for (std::size_t sent = 0; sent < kFlood && !ended; sent += kChunk) {
                         co_await out->write(std::string(kChunk, 'x'));
                         // Counted only after the write has returned, so the reader never waits on
                         // bytes still being held back.
                         queued += kChunk;
                         queued.notify_all();
                       }
                       co_return 0;
                     }(output, ended, queued));
    while (output->pending() < kLimit) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    (void)co_await output->drain(std::chrono::seconds(1));
    EXPECT_TRUE(flood->running()) << "the drain waited for output queued after it began";
    // Set before stop: a stopped output drops writes at once, and without this flag the released
    // flood would loop on up to kFlood.
    ended = true;
    output->stop();
    // The flood holds references to locals of this test, so it must end before they do.
    co_await flood->join();
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  queued = kOver;
  queued.notify_all();
  // A byte for a reader that waits on an empty pipe; a full one is being read.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  (void)!::write(fds[1], "", 1);
  reader.join();
}

TEST(TerminalOutput, LeavesATerminalThatTakesNothing) {
  // A pipe nobody reads stands for a terminal nobody reads. Its ends stay open: the abandoned
  // writer may still wait in a write on it when the test is over.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  constexpr std::size_t kLimit = 8192;
  constexpr std::size_t kChunk = 1024;
  // 256 chunks of 1024 bytes are 262144, against 4096 in the pipe and 8192 in the queue.
  constexpr int kChunks = 256;  // far more than the pipe and the queue hold together
  auto r = async::run_main([&](async::Executor ex) -> async::Awaitable<void> {
    auto output = TerminalOutput::start(ex, fds[1], kLimit);
    auto writer =
        async::spawn(ex, [](std::shared_ptr<TerminalOutput> out) -> async::Awaitable<int> {
          int queued = 0;
          // The count goes up only after a write has returned, so a writer held back for good
          // would never report all its chunks.
          for (int i = 0; i < kChunks; ++i, ++queued) co_await out->write(std::string(kChunk, 'x'));
          co_return queued;
        }(output));
    // Lets the writer queue all it may before being held back.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // Whenever the time runs out, the terminal has not taken everything.
    EXPECT_FALSE(co_await output->drain(std::chrono::milliseconds(50)));
    EXPECT_TRUE(writer->running()) << "the writer was not held back";
    EXPECT_LE(output->pending(), kLimit + kChunk);
    EXPECT_TRUE(output->stop()) << "nothing was dropped";
    // Once stopped, writes are dropped at once and the waiting writer goes on.
    co_await writer->join();
    // Dropped writes complete like any other instead of failing, so the count is full although
    // most bytes went nowhere.
    EXPECT_EQ(writer->result(), kChunks);
    // Must return at once: with the output stopped, waiting out the hour would hang the test.
    EXPECT_FALSE(co_await output->drain(std::chrono::hours(1)));
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

}  // namespace
