/*
 * Turns messages into masked client frames, and the server's bytes back into messages. On the way
 * out, a message becomes one final frame: header, mask, then the payload, masked in place. On the
 * way in, feed() appends raw bytes to a buffer and next() parses frames from pos_, so one feed()
 * can yield several messages and next() is repeated until it returns nothing. Data fragments
 * gather in fragments_ across calls, while a control frame is returned as soon as it is complete.
 * Errors come back as text in std::expected.
 */
#include "support/net/websocket_frame.hpp"

#include <cstring>

#include "support/crypto.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace {

// Bit 3 separates control opcodes from data ones: Ping, 0x9 & 0x8, is nonzero, while Binary, 0x2 &
// 0x8, is 0.
bool is_control(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

// Codes a peer may send in a Close frame (RFC 6455 section 7.4).
bool is_valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // Codes such as 1005 and 1006 fall to the default: they are reserved for local reporting and
  // must not appear in a frame.
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

std::expected<WsMessage, std::string> close_message(std::string_view payload) {
  if (payload.empty()) return WsMessage::close();
  if (payload.size() == 1) return std::unexpected("invalid close frame: one-byte payload");
  // Each byte goes through uint8_t because a signed char would be sign-extended. The bytes 0x03
  // 0xE8 give 3 << 8 | 232 = 1000.
  auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                         static_cast<std::uint8_t>(payload[1]));
  if (!is_valid_close_code(code))
    return std::unexpected("invalid close code " + std::to_string(code));
  auto reason = payload.substr(2);
  if (!is_valid_utf8(reason)) return std::unexpected("close reason is not valid UTF-8");
  return WsMessage::close(code, std::string(reason));
}

}  // namespace

void ws_apply_mask(char* data, std::size_t n, const WsMask& mask, std::size_t offset) {
  std::size_t i = 0;
  // Align the mask to the offset, then go eight bytes at a time.
  std::uint8_t rotated[4];
  // With offset 5, rotated begins at mask[1], so a payload masked in pieces continues where the
  // last piece stopped.
  for (int k = 0; k < 4; ++k) rotated[k] = mask[(offset + k) % 4];
  std::uint64_t wide;
  std::uint8_t pattern[8];
  for (int k = 0; k < 8; ++k) pattern[k] = rotated[k % 4];
  std::memcpy(&wide, pattern, 8);
  // memcpy allows any alignment of data, and byte order does not matter because pattern and chunk
  // are loaded alike. Eight is a multiple of four, so the tail loop stays in phase: for n = 13,
  // bytes 8 to 12 take rotated[0] to rotated[3] and then rotated[0] again.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 4]);
}

std::string ws_encode_client_frame(WsOpcode opcode, std::string_view payload, bool fin,
                                   const WsMask& mask) {
  std::string out;
  // The longest header is 2 bytes, an 8-byte length and the 4-byte mask, 14 in all.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
  std::size_t n = payload.size();
  // The shortest length form is used: 125 fits in the second byte, whereas 300 is written as 126
  // followed by 0x01 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(mask.data()), 4);
  std::size_t start = out.size();
  out.append(payload);
  ws_apply_mask(out.data() + start, n, mask);
  return out;
}

std::string ws_close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return {};
  std::string out;
  out.push_back(static_cast<char>(*code >> 8));
  out.push_back(static_cast<char>(*code & 0xFF));
  out.append(reason);
  return out;
}

std::string ws_encode_client_message(const WsMessage& message) {
  WsMask mask;
  fill_random(mask.data(), mask.size());
  switch (message.kind) {
    case WsMessageKind::Text:
      return ws_encode_client_frame(WsOpcode::Text, message.data, true, mask);
    case WsMessageKind::Binary:
      return ws_encode_client_frame(WsOpcode::Binary, message.data, true, mask);
    case WsMessageKind::Ping:
      return ws_encode_client_frame(WsOpcode::Ping, message.data, true, mask);
    case WsMessageKind::Pong:
      return ws_encode_client_frame(WsOpcode::Pong, message.data, true, mask);
    case WsMessageKind::Close:
      return ws_encode_client_frame(WsOpcode::Close,
                                    ws_close_payload(message.close_code, message.data), true, mask);
  }
  return {};
}

void WsDecoder::feed(std::string_view bytes) {
  // Drop what was consumed before the buffer grows, so it stays about one read long.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

std::expected<std::optional<WsMessage>, std::string> WsDecoder::next() {
  while (true) {
    std::string_view avail(buffer_.data() + pos_, buffer_.size() - pos_);
    // Running out of bytes leaves pos_ untouched, so the next call parses the same header again
    // from its start.
    if (avail.size() < 2) return std::nullopt;
    auto b0 = static_cast<std::uint8_t>(avail[0]);
    auto b1 = static_cast<std::uint8_t>(avail[1]);
    bool fin = (b0 & 0x80) != 0;
    std::uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return std::unexpected("reserved bits set in a frame");
    if ((b1 & 0x80) != 0) return std::unexpected("server sent a masked frame");
    std::uint64_t len = b1 & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (avail.size() < 4) return std::nullopt;
      len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(avail[2])) << 8) |
            static_cast<std::uint8_t>(avail[3]);
      header = 4;
    } else if (len == 127) {
      if (avail.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(avail[i]);
      if (len >> 63) return std::unexpected("frame length out of range");
      header = 10;
    }
    bool known = opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
    if (!known) return std::unexpected("unknown opcode " + std::to_string(opcode));
    if (is_control(opcode)) {
      if (!fin) return std::unexpected("fragmented control frame");
      if (len > kWsMaxControlPayload) return std::unexpected("control frame longer than 125 bytes");
    }
    std::size_t pending = fragmented_ ? fragments_.size() : 0;
    // Checked from the header alone, before waiting for the payload. With the default limit of 64
    // MiB, a 30 MiB fragment after 40 MiB already gathered is refused.
    if (len > max_message_ || pending + len > max_message_)
      return std::unexpected("message too long");
    if (avail.size() - header < len) return std::nullopt;
    std::string_view payload = avail.substr(header, len);
    // The frame is consumed before it is interpreted; payload stays valid because buffer_ changes
    // only in feed().
    pos_ += header + len;

    switch (opcode) {
      case 0x8: {
        auto msg = close_message(payload);
        if (!msg) return std::unexpected(msg.error());
        return std::optional<WsMessage>(std::move(*msg));
      }
      case 0x9:
        return std::optional<WsMessage>(WsMessage::ping(std::string(payload)));
      case 0xA:
        return std::optional<WsMessage>(WsMessage::pong(std::string(payload)));
      case 0x0:
        if (!fragmented_)
          return std::unexpected("continuation frame without a message to continue");
        fragments_.append(payload);
        if (!fin) continue;
        fragmented_ = false;
        break;
      default: {  // text or binary
        if (fragmented_) return std::unexpected("new message before the last one was finished");
        auto kind = opcode == 0x1 ? WsMessageKind::Text : WsMessageKind::Binary;
        if (!fin) {
          // UTF-8 is not checked per fragment, since a character may be split between two; the
          // joined text is checked once complete.
          fragmented_ = true;
          fragment_kind_ = kind;
          fragments_.assign(payload);
          continue;
        }
        if (kind == WsMessageKind::Text && !is_valid_utf8(payload))
          return std::unexpected("text message is not valid UTF-8");
        return std::optional<WsMessage>(WsMessage{kind, std::string(payload), {}});
      }
    }
    // A fragmented message is complete.
    WsMessage msg{fragment_kind_, std::move(fragments_), {}};
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    fragments_.clear();
    if (msg.kind == WsMessageKind::Text && !is_valid_utf8(msg.data))
      return std::unexpected("text message is not valid UTF-8");
    return std::optional<WsMessage>(std::move(msg));
  }
}

}  // namespace qm::support
