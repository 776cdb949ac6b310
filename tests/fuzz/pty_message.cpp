// The terminal session's reading of the proxy's messages and of its Close reasons.
#include "cli/commands/sbx/session/pty_protocol.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using qm::support::WsMessage;
  // The first byte picks the message kind and the rest is the payload, which is why empty input
  // returns early.
  std::string payload(qm::fuzz::as_text(data + 1, size - 1));
  (void)qm::cli::exit_status_from_close_reason(payload);
  WsMessage message;
  switch (data[0] % 4) {
    case 0:
      message = WsMessage::binary(payload);
      break;
    case 1:
      message = WsMessage::text(payload);
      break;
    case 2:
      // The selector byte is also the first argument, so here it is one of 2, 6, ... 254.
      message = WsMessage::close(data[0], payload);
      break;
    default:
      message = WsMessage::ping(payload);
  }
  (void)qm::cli::read_pty_message(message);
  return 0;
}
