// The exec relay's reading of the usual event shape: its decoder that shuffles the bytes of a
// block against the one that takes a run at a time, and whatever they take against the strict
// reader of any event.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands/sbx/shared/exec_events.hpp"
#include "cli/commands/sbx/shared/exec_usual_event.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using qm::cli::sbx::read_usual_event;
using qm::cli::sbx::UsualEvent;
using qm::cli::sbx::usual_event::Blocks;

// Compiled as the relay compiles it where the processor has the shuffle.
QM_BYTE_SHUFFLE_TARGET std::optional<UsualEvent> read_shuffled(const char* p, const char* end,
                                                               char* out) {
  return read_usual_event<Blocks::Shuffle>(p, end, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input's bytes, so that a read past them is a fault under the sanitizer; each
  // decoder writes into room of the input's size, as the relay gives it.
  const auto bytes = std::make_unique<char[]>(size);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  const char* const p = bytes.get();
  const char* const end = p + size;
  const auto run_out = std::make_unique<char[]>(size);
  const auto portable = read_usual_event<Blocks::Portable>(p, end, run_out.get());

  if (qm::cli::sbx::usual_event::has_byte_shuffle()) {
    const auto block_out = std::make_unique<char[]>(size);
    const auto shuffled = read_shuffled(p, end, block_out.get());
    if (shuffled.has_value() != portable.has_value()) qm::fuzz::broken();
    if (shuffled) {
      const auto length = static_cast<std::size_t>(portable->line_end - run_out.get());
      if (shuffled->next != portable->next || shuffled->kind != portable->kind ||
          static_cast<std::size_t>(shuffled->line_end - block_out.get()) != length ||
          std::memcmp(block_out.get(), run_out.get(), length) != 0)
        qm::fuzz::broken();
    }
  }

  if (portable) {
    // An event the fast reader takes is the event the strict reader reads from its text.
    std::string storage;
    const std::string_view text(p, static_cast<std::size_t>(portable->next - p));
    const auto strict = qm::cli::sbx::read_exec_event(text, storage);
    const std::string_view line(run_out.get(),
                                static_cast<std::size_t>(portable->line_end - run_out.get()));
    if (!strict || strict->kind != portable->kind || strict->line != line) qm::fuzz::broken();
  }
  return 0;
}
