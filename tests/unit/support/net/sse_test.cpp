#include "support/net/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using qm::support::SseError;
using qm::support::SseEvent;
using qm::support::SseReader;

SseEvent ev(std::string data, std::string event = "message", std::string id = "") {
  SseEvent e;
  e.data = std::move(data);
  e.event = std::move(event);
  e.id = std::move(id);
  return e;
}

// Feeds `stream` in the given pieces, then ends it.
std::vector<SseEvent> read_pieces(const std::vector<std::string>& pieces) {
  SseReader reader;
  std::vector<SseEvent> out;
  for (const auto& p : pieces) EXPECT_TRUE(reader.feed(p, out).has_value());
  EXPECT_TRUE(reader.finish().has_value());
  return out;
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
};

std::vector<Case> cases() {
  SseEvent with_retry = ev("x");
  with_retry.retry = 1500;
  return {
      {"lf", "data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {ev("a"), ev("b")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {ev("a\nb\nc")}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {ev("one\ntwo\n three")}},
      {"comments and unknown fields", ": keep-alive\nfoo: bar\ndata: x\n:another\n\n", {ev("x")}},
      {"event and id",
       "event: exit\nid: 7\ndata: {}\n\ndata: next\n\n",
       {ev("{}", "exit", "7"), ev("next", "message", "7")}},
      {"event name resets", "event: a\n\ndata: x\n\n", {ev("x")}},
      {"empty data dispatches", "data\n\ndata:\n\n", {ev(""), ev("")}},
      {"no data no event", "event: e\nid: 1\n\n\n", {}},
      {"field without colon", "data\ndata\n\n", {ev("\n")}},
      {"colon value keeps later colons", "data: a: b\n\n", {ev("a: b")}},
      {"retry", "retry: 1500\ndata: x\n\nretry: 1x\ndata: y\n\n", {with_retry, ev("y")}},
      {"id with NUL ignored",
       "id: 1\ndata: a\n\nid: 2\0\ndata: b\n\n"s,
       {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {ev("x")}},
      // The stream ends inside an event: it never completed, so it is dropped.
      {"last event without blank line", "data: a\n\ndata: b\n", {ev("a")}},
      {"last line without terminator", "data: a\n\ndata: b", {ev("a")}},
      {"cut inside a named event",
       "event: parse_done\ndata: {\"chunks\":[{\"content\":\"x\"}]}\n\nevent: parse_done\ndata: "
       "{\"chu",
       {ev("{\"chunks\":[{\"content\":\"x\"}]}", "parse_done")}},
      {"last blank line ended by CR", "data: a\n\r", {ev("a")}},
      {"only a CR after the data", "data: a\r", {}},
      {"utf-8 data",
       "data: gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\n\n",
       {ev("gr\xC3\xBC\xC3\x9F"
           "e \xE2\x82\xAC")}},
      {"empty stream", "", {}},
      // Lines longer than a vector step, with line ends and a multi-byte character at
      // offsets other than the first.
      {"long lines",
       "data: " + std::string(37, 'a') + "\r\ndata:" + std::string(19, 'b') + "\xC3\xA9" +
           std::string(21, 'c') + "\nevent: " + std::string(20, 'e') + "\r\n\n",
       {ev(std::string(37, 'a') + "\n" + std::string(19, 'b') + "\xC3\xA9" + std::string(21, 'c'),
           std::string(20, 'e'))}},
  };
}

TEST(SseReader, WholeStreams) {
  for (const auto& c : cases()) {
    EXPECT_EQ(read_pieces({c.stream}), c.events) << c.name;
  }
}

// Every way of cutting the stream in two or three pieces gives the same events, including
// cuts between CR and LF and inside multi-byte characters.
TEST(SseReader, SplitAnywhere) {
  for (const auto& c : cases()) {
    const auto& s = c.stream;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      ASSERT_EQ(read_pieces({s.substr(0, i), s.substr(i)}), c.events) << c.name << " cut " << i;
      for (std::size_t j = i; j <= s.size(); j += 3) {
        ASSERT_EQ(read_pieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), c.events)
            << c.name << " cuts " << i << "," << j;
      }
    }
    std::vector<std::string> bytes;
    for (char ch : s) bytes.emplace_back(1, ch);
    EXPECT_EQ(read_pieces(bytes), c.events) << c.name << " byte by byte";
  }
}

// Views handed over during a feed describe the same events, wherever the pieces are cut
// (data that spans pieces is kept by the reader, data inside one piece is not copied).
TEST(SseReader, ViewsMatchEvents) {
  const auto read_views = [](const std::vector<std::string>& pieces) {
    SseReader reader;
    std::vector<SseEvent> out;
    const auto sink = [&](const qm::support::SseEventView& v) {
      SseEvent e;
      e.event = v.event;
      e.data = v.data;
      e.id = v.id;
      e.retry = v.retry;
      out.push_back(std::move(e));
    };
    for (const auto& p : pieces) {
      // Each piece is gone once it has been fed.
      std::string piece = p;
      EXPECT_TRUE(reader.feed_views(piece, sink).has_value());
      piece.assign(piece.size(), '#');
    }
    EXPECT_TRUE(reader.finish().has_value());
    return out;
  };
  for (const auto& c : cases()) {
    const auto& s = c.stream;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      ASSERT_EQ(read_views({s.substr(0, i), s.substr(i)}), c.events) << c.name << " cut " << i;
    }
  }
}

// A caller's fast lane for one-line data events, taking turns with the reader one event at a
// time, gives the events and the errors of the reader alone, wherever the stream is cut.
TEST(SseReader, DataEventsReadByTheCallerAreTheReadersOwn) {
  using Result = std::pair<std::vector<SseEvent>, std::string>;  // the events, then an error
  const auto with_lane = [](const std::vector<std::string>& pieces, std::size_t max_event) {
    SseReader reader(max_event);
    Result got;
    const auto sink = [&](const qm::support::SseEventView& v) {
      got.first.push_back(ev(std::string(v.data), std::string(v.event), std::string(v.id)));
      got.first.back().retry = v.retry;
    };
    std::string_view data;
    // ASCII up to a line feed, as a caller would check it.
    const auto value = [&](const char* p, const char* end) -> const char* {
      for (const char* q = p; q < end; ++q) {
        if (*q == '\n') {
          data = std::string_view(p, q);
          return q;
        }
        if (*q == '\r' || static_cast<unsigned char>(*q) >= 0x80) return nullptr;
      }
      return nullptr;
    };
    const auto accept = [&] {
      got.first.push_back(ev(std::string(data), "message", std::string(reader.last_id())));
      return true;
    };
    for (const auto& piece : pieces) {
      std::string_view rest = piece;
      while (!rest.empty()) {
        rest.remove_prefix(reader.read_data_events(rest, value, accept));
        if (rest.empty()) break;
        auto read = reader.feed_event(rest, sink);
        if (!read) {
          got.second = read.error().text();
          return got;
        }
        rest.remove_prefix(*read);
      }
    }
    EXPECT_TRUE(reader.finish().has_value());
    return got;
  };
  // The reader alone, cut in the same places: where an error places itself depends on them.
  const auto alone = [](const std::vector<std::string>& pieces, std::size_t max_event) {
    SseReader reader(max_event);
    Result got;
    for (const auto& piece : pieces) {
      if (auto fed = reader.feed(piece, got.first); !fed) {
        got.second = fed.error().text();
        break;
      }
    }
    return got;
  };
  std::vector<std::string> streams;
  for (const auto& c : cases()) streams.push_back(c.stream);
  streams.push_back(
      "id: 3\ndata: a\n\ndata: b\n\nretry: 9\n\ndata: c\n\ndata: \xC3\xA9\n\ndata: d\n\n");
  streams.push_back("data: ok\n\ndata: " + std::string(60, 'x') + "\n\ndata: no\n\n");
  streams.push_back("data: ok\n\ndata: bad \xC3\x28\n\ndata: no\n\n");
  // A byte-order mark is one only at the start of the stream.
  streams.push_back(
      "data: a\n\n\xEF\xBB\xBF"
      "data: b\n\n");
  for (const auto& s : streams) {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      const std::vector<std::string> two = {s.substr(0, i), s.substr(i)};
      ASSERT_EQ(with_lane(two, 64), alone(two, 64)) << s << " cut " << i;
    }
    std::vector<std::string> bytes;
    for (char ch : s) bytes.emplace_back(1, ch);
    EXPECT_EQ(with_lane(bytes, 64), alone(bytes, 64)) << s << " byte by byte";
  }
}

TEST(SseReader, CrAtChunkEndFollowedByLfIsOneLineEnd) {
  SseReader reader;
  std::vector<SseEvent> out;
  ASSERT_TRUE(reader.feed("data: a\r", out));
  ASSERT_TRUE(reader.feed("\n\r", out));  // CRLF, then CR: the blank line
  EXPECT_EQ(out, std::vector<SseEvent>{ev("a")});
  ASSERT_TRUE(reader.feed("\ndata: b\n\n", out));  // this LF belongs to the CR before it
  EXPECT_EQ(out, (std::vector<SseEvent>{ev("a"), ev("b")}));
}

TEST(SseReader, EventsArriveAsSoonAsTheyComplete) {
  SseReader reader;
  std::vector<SseEvent> out;
  ASSERT_TRUE(reader.feed("data: a\n", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(reader.feed("\n", out));
  EXPECT_EQ(out.size(), 1u);
}

TEST(SseReader, InvalidUtf8Fails) {
  SseReader reader;
  std::vector<SseEvent> out;
  ASSERT_TRUE(reader.feed("data: ok\n\n", out));
  auto r = reader.feed("data: \xC3\x28\n\n", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SseError::Kind::Utf8);
  EXPECT_TRUE(r.error().text().starts_with("UTF8 error: ")) << r.error().text();
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(reader.feed("data: x\n\n", out));  // stays failed
}

// The line and byte named are those of the bad byte, wherever it lies in a long line.
TEST(SseReader, InvalidUtf8InALongLineIsPlaced) {
  SseReader reader;
  std::vector<SseEvent> out;
  auto r = reader.feed("data: ok\n\ndata: " + std::string(30, 'x') + "\xC3\x28\n\n", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "UTF8 error: invalid UTF-8 at byte 37 of line 3");
}

TEST(SseReader, OversizedEventFails) {
  SseReader reader(64);
  std::vector<SseEvent> out;
  auto r = reader.feed(std::string(100, 'x'), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SseError::Kind::Parse);
  EXPECT_TRUE(r.error().text().starts_with("Parse error: ")) << r.error().text();
}

}  // namespace
