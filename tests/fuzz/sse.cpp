// The event-stream reader: the events do not depend on how the stream is cut into reads.
#include "support/net/sse.hpp"

#include <vector>

#include "fuzz/fuzz_input.hpp"

namespace {

using qm::support::SseEvent;
using qm::support::SseReader;

// False as soon as a feed or the finish is refused; step must not be zero, or the loop would never
// advance.
bool read_all(std::string_view text, std::size_t step, std::vector<SseEvent>& events) {
  SseReader reader(4096);
  for (std::size_t at = 0; at < text.size(); at += step) {
    if (!reader.feed(text.substr(at, step), events)) return false;
  }
  return reader.finish().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 16 + 1;
  auto text = qm::fuzz::as_text(data + 1, size - 1);
  std::vector<SseEvent> whole;
  std::vector<SseEvent> pieces;
  // One more than the size passes everything in one feed and keeps the step above zero for empty
  // text.
  bool whole_ok = read_all(text, text.size() + 1, whole);
  bool pieces_ok = read_all(text, step, pieces);
  // Events are compared only when both runs succeed.
  if (whole_ok != pieces_ok || (whole_ok && whole != pieces)) qm::fuzz::broken();
  return 0;
}
