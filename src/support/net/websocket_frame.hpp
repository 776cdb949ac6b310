#pragma once

// The frame layer of the WebSocket client (RFC 6455): encoding of the client's masked
// frames and decoding of the server's frames into whole messages. Pure functions on bytes;
// the connection in support/net/websocket does the I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::support {

enum class WsOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Control frames carry at most this many payload bytes.
inline constexpr std::size_t kWsMaxControlPayload = 125;

enum class WsMessageKind { Text, Binary, Ping, Pong, Close };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::Binary;
  std::string data;                         // the payload; for Close, the reason
  std::optional<std::uint16_t> close_code;  // Close only; absent when the frame had no code

  static WsMessage binary(std::string bytes) {
    return {WsMessageKind::Binary, std::move(bytes), {}};
  }
  static WsMessage text(std::string text) { return {WsMessageKind::Text, std::move(text), {}}; }
  static WsMessage ping(std::string bytes) { return {WsMessageKind::Ping, std::move(bytes), {}}; }
  static WsMessage pong(std::string bytes) { return {WsMessageKind::Pong, std::move(bytes), {}}; }
  static WsMessage close(std::optional<std::uint16_t> code = {}, std::string reason = {}) {
    return {WsMessageKind::Close, std::move(reason), code};
  }
  bool operator==(const WsMessage&) const = default;
};

using WsMask = std::array<std::uint8_t, 4>;

// One masked client frame.
std::string ws_encode_client_frame(WsOpcode opcode, std::string_view payload, bool fin,
                                   const WsMask& mask);
// A whole message as one masked client frame, with a fresh random mask. A Close carries
// its code and reason only when a code is given (a reason needs a code on the wire).
std::string ws_encode_client_message(const WsMessage& message);

// XORs `data` with the mask, as both masking and unmasking do.
void ws_apply_mask(char* data, std::size_t n, const WsMask& mask, std::size_t offset = 0);

// Payload of a Close frame: nothing without a code, else the code and the reason.
std::string ws_close_payload(std::optional<std::uint16_t> code, std::string_view reason);

// Decodes the server's byte stream into messages: frames are checked (no mask from a
// server, no reserved bits, no unknown opcodes, control frames unfragmented and at most
// 125 bytes), fragments are joined, and control frames between fragments are passed on
// at once.
class WsDecoder {
 public:
  explicit WsDecoder(std::size_t max_message = 64u << 20) : max_message_(max_message) {}

  void feed(std::string_view bytes);
  // The next whole message; nothing when more bytes are needed; a protocol error otherwise
  // (after which the stream is unusable).
  [[nodiscard]] std::expected<std::optional<WsMessage>, std::string> next();
  // Bytes that do not yet make a whole message: at the end of the stream they mean the
  // peer stopped in the middle of a frame or of a fragmented message.
  bool has_partial() const { return pos_ < buffer_.size() || fragmented_; }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t max_message_;
  bool fragmented_ = false;
  WsMessageKind fragment_kind_ = WsMessageKind::Binary;
  std::string fragments_;
};

}  // namespace qm::support
