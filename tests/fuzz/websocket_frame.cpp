// The WebSocket frame decoder, fed the server's bytes in reads of varying size.
#include "support/net/websocket_frame.hpp"

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 32 + 1;
  auto bytes = qm::fuzz::as_text(data + 1, size - 1);
  qm::support::WsDecoder decoder(1 << 16);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    decoder.feed(bytes.substr(at, step));
    while (true) {
      auto message = decoder.next();
      if (!message) return 0;  // a protocol error ends the stream
      if (!*message) break;
    }
  }
  (void)decoder.has_partial();
  return 0;
}
