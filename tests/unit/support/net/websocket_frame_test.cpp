/*
 * Checks the frame decoder and the client-side encoder against bytes laid out by hand. `frame`
 * builds the wire bytes, and `decode` pushes them through a fresh `WsDecoder` piece by piece,
 * gathering messages, the first error and whether something was left unfinished. The table pairs
 * wire bytes with that outcome and is run at several piece sizes, so a result that hangs on where
 * the bytes were split fails. The encoder tests go the other way: they take a client frame apart
 * and undo its mask.
 */
#include "support/net/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using qm::support::WsDecoder;
using qm::support::WsMask;
using qm::support::WsMessage;
using qm::support::WsOpcode;

// A server frame as the wire carries it: unmasked unless `mask` is given.
std::string frame(int opcode, std::string payload, bool fin = true, int rsv = 0,
                  const WsMask* mask = nullptr) {
  std::string out;
  // FIN is the top bit, `rsv` fills the three bits below it and the opcode the low four: `frame(2,
  // "abc", true, 4)` starts with 0x80 | 0x40 | 2 = 0xC2. Nothing is checked here, so the table can
  // build invalid frames too.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
  std::uint8_t mbit = mask ? 0x80 : 0;
  std::size_t n = payload.size();
  // Lengths up to 125 sit in the second byte itself; 126 there announces a 16-bit length and 127 a
  // 64-bit one, both high byte first. A payload of 300 goes out as 126, 0x01, 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(mbit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mbit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mbit | 127));
    // Widened to 64 bits first, since a shift by 56 is undefined on a 32-bit `size_t`.
    for (int s = 56; s >= 0; s -= 8)
      out.push_back(static_cast<char>((std::uint64_t(n) >> s) & 0xFF));
  }
  if (mask) {
    out.append(reinterpret_cast<const char*>(mask->data()), 4);
    // `payload` is our own copy, so masking it in place leaves the caller's string alone.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ (*mask)[i % 4]);
  }
  return out + payload;
}

// Messages completed before an error are kept beside it. `partial` is filled in only when all
// bytes went through without an error.
struct Outcome {
  std::vector<WsMessage> messages;
  std::string error;  // first protocol error, empty when none
  bool partial = false;
};

// Feeds the bytes in pieces of `step` bytes (0: all at once) and collects what comes out.
Outcome decode(const std::string& bytes, std::size_t step = 0) {
  // The limit of 1 MiB is far above the largest table payload (70000 bytes), so it plays no part
  // in these cases.
  WsDecoder decoder(1 << 20);
  Outcome out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - pos);
    decoder.feed(std::string_view(bytes).substr(pos, n));
    pos += n;
    // One piece may complete several messages, so the decoder is drained before it gets more.
    while (true) {
      auto next = decoder.next();
      // Two layers: a missing outer value is a protocol error and ends the decoding with the
      // remaining bytes unfed; an empty inner one means that more bytes are needed.
      if (!next) {
        out.error = next.error();
        return out;
      }
      if (!*next) break;
      out.messages.push_back(std::move(**next));
    }
  }
  out.partial = decoder.has_partial();
  return out;
}

struct FrameCase {
  const char* name;
  std::string wire;
  std::vector<WsMessage> messages;
  std::string error;
  bool partial = false;
};

// Close codes are the first two payload bytes, high byte first: "\x03\xe8" is 1000, "\x03\xed" is
// 1005. Literals with a zero byte need the `s` suffix, or they would end at it. "\x0f\xa0" stands
// apart from "exit:3" because the hex escape would otherwise take in the `e`. Control frames
// between fragments are expected ahead of the message they interrupt.
std::vector<FrameCase> frame_cases() {
  // Above 65535, so the length needs the 64-bit form.
  const std::string big(70000, 'x');
  const WsMask mask{1, 2, 3, 4};
  return {
      {"binary", frame(2, "\x00\x01\xff"s), {WsMessage::binary("\x00\x01\xff"s)}, ""},
      {"empty binary", frame(2, ""), {WsMessage::binary("")}, ""},
      {"text", frame(1, "héllo"), {WsMessage::text("héllo")}, ""},
      {"16-bit length",
       frame(2, std::string(300, 'a')),
       {WsMessage::binary(std::string(300, 'a'))},
       ""},
      {"64-bit length", frame(2, big), {WsMessage::binary(big)}, ""},
      {"fragmented binary",
       frame(2, "ab", false) + frame(0, "cd", false) + frame(0, "ef"),
       {WsMessage::binary("abcdef")},
       ""},
      {"fragmented text",
       frame(1, "h\xc3", false) + frame(0, "\xa9"),
       {WsMessage::text("h\xc3\xa9")},
       ""},
      {"ping between fragments",
       frame(2, "ab", false) + frame(9, "p") + frame(0, "cd", false) + frame(10, "q") +
           frame(0, "e"),
       {WsMessage::ping("p"), WsMessage::pong("q"), WsMessage::binary("abcde")},
       ""},
      {"close between fragments",
       frame(2, "ab", false) + frame(8, ""),
       {WsMessage::close()},
       "",
       true},
      {"close without code", frame(8, ""), {WsMessage::close()}, ""},
      {"close with code", frame(8, "\x03\xe8"), {WsMessage::close(1000)}, ""},
      {"close with code and reason",
       frame(8,
             "\x0f\xa0"
             "exit:3"),
       {WsMessage::close(4000, "exit:3")},
       ""},
      {"control payload of 125 bytes",
       frame(9, std::string(125, 'p')),
       {WsMessage::ping(std::string(125, 'p'))},
       ""},
      {"oversized ping",
       frame(9, std::string(126, 'p')),
       {},
       "control frame longer than 125 bytes"},
      {"oversized close",
       frame(8, "\x03\xe8" + std::string(124, 'r')),
       {},
       "control frame longer than 125 bytes"},
      {"fragmented control frame", frame(9, "p", false), {}, "fragmented control frame"},
      {"one-byte close", frame(8, "\x03"), {}, "invalid close frame: one-byte payload"},
      {"reserved close code", frame(8, "\x03\xed"), {}, "invalid close code 1005"},
      {"close reason not UTF-8", frame(8, "\x03\xe8\xff"), {}, "close reason is not valid UTF-8"},
      {"masked server frame", frame(2, "abc", true, 0, &mask), {}, "server sent a masked frame"},
      {"reserved bits", frame(2, "abc", true, 4), {}, "reserved bits set in a frame"},
      {"unknown opcode", frame(3, "abc"), {}, "unknown opcode 3"},
      {"continuation without start",
       frame(0, "abc"),
       {},
       "continuation frame without a message to continue"},
      {"data frame inside a fragmented message",
       frame(2, "ab", false) + frame(2, "cd"),
       {},
       "new message before the last one was finished"},
      {"text not UTF-8", frame(1, "\xc3"), {}, "text message is not valid UTF-8"},
      {"truncated header", frame(2, "abc").substr(0, 1), {}, "", true},
      {"truncated payload", frame(2, std::string(300, 'a')).substr(0, 100), {}, "", true},
      {"unfinished fragmented message", frame(2, "ab", false), {}, "", true},
      {"two messages",
       frame(2, "a") + frame(1, "b"),
       {WsMessage::binary("a"), WsMessage::text("b")},
       ""},
  };
}

TEST(WsDecoder, FrameTables) {
  for (const auto& c : frame_cases()) {
    // Single bytes split every header, length and multi-byte character; 7 makes cuts that fall in
    // headers or payloads depending on the case.
    for (std::size_t step : {0, 1, 7}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
      auto out = decode(c.wire, step);
      EXPECT_EQ(out.error, c.error);
      EXPECT_EQ(out.messages, c.messages);
      // After an error `decode` returns before asking for `partial`, so there is nothing to
      // compare.
      if (c.error.empty()) {
        EXPECT_EQ(out.partial, c.partial);
      }
    }
  }
}

TEST(WsDecoder, MessageLongerThanLimitIsRefused) {
  WsDecoder decoder(10);
  // Each fragment holds 6 bytes, under the limit of 10; only their sum of 12 exceeds it, so the
  // limit has to count the whole message.
  decoder.feed(frame(2, "abcdef", false) + frame(0, "ghijkl"));
  auto next = decoder.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "message too long");
}

// Client frames: always masked, with the payload recoverable by the mask; lengths in all
// three encodings; Close payload with and without code.
TEST(WsEncode, ClientFramesAreMaskedAndReadBack) {
  const WsMask mask{0xde, 0xad, 0xbe, 0xef};
  // Both sides of each change of length encoding: 125 and 126, 65535 and 65536.
  for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u}) {
    std::string payload(n, '\0');
    // The byte values repeat only after 256 positions, so shifted or swapped bytes show up.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    auto wire = qm::support::ws_encode_client_frame(WsOpcode::Binary, payload, true, mask);
    // Two header bytes and four mask bytes are the least a masked frame has; the indexing below
    // relies on them.
    ASSERT_GE(wire.size(), 6u);
    EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), 0x82);
    EXPECT_TRUE(static_cast<std::uint8_t>(wire[1]) & 0x80) << "mask bit";
    // The header without its mask: for n = 126 it is 4 bytes, and the frame 4 + 4 + 126 = 134.
    std::size_t header = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(wire.size(), header + 4 + n);
    EXPECT_EQ(wire.substr(header, 4), "\xde\xad\xbe\xef"s);
    std::string body = wire.substr(header + 4);
    // XOR undoes itself, so applying the same mask again gives the payload back.
    qm::support::ws_apply_mask(body.data(), body.size(), mask);
    EXPECT_EQ(body, payload);
  }
  EXPECT_EQ(qm::support::ws_close_payload(std::nullopt, "ignored"), "");
  // The literal is split because `b` is a hex digit and would join the escape before it.
  EXPECT_EQ(qm::support::ws_close_payload(1000, "bye"),
            "\x03\xe8"
            "bye"s);
}

// Masking from an offset continues the mask where an earlier piece stopped.
TEST(WsEncode, MaskOffsetContinuesThePattern) {
  const WsMask mask{1, 2, 3, 4};
  std::string whole(37, 'z');
  std::string pieces = whole;
  qm::support::ws_apply_mask(whole.data(), whole.size(), mask);
  qm::support::ws_apply_mask(pieces.data(), 5, mask, 0);
  // Offset 5 resumes at mask index 5 % 4 = 1, so the sixth byte is XORed with 2; starting over at
  // index 0 would use 1 and differ from the whole.
  qm::support::ws_apply_mask(pieces.data() + 5, 32, mask, 5);
  EXPECT_EQ(whole, pieces);
}

}  // namespace
