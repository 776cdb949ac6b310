// The exec relay's reading of the usual event shape on the fast cursor: what the fast decoder
// takes is the event `read_exec_event` reads from its text, and the object the strict reader
// reads from it.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands/sbx/shared/exec_events.hpp"
#include "cli/commands/sbx/shared/exec_usual_event.hpp"
#include "fuzz/fuzz_input.hpp"
#include "support/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input's bytes, so that a read past them is a fault under the sanitizer; the
  // decoder writes into room of the input's size, as the relay gives it.
  const auto bytes = std::make_unique<char[]>(size);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  const char* const p = bytes.get();
  const char* const end = p + size;
  const auto out = std::make_unique<char[]>(size);
  const auto fast = qm::cli::sbx::read_usual_event(p, end, out.get());
  if (!fast) return 0;
  const std::string_view text(p, static_cast<std::size_t>(fast->next - p));
  const std::string_view decoded(out.get(), static_cast<std::size_t>(fast->line_end - out.get()));
  std::string storage;
  const auto event = qm::cli::sbx::read_exec_event(text, storage);
  if (!event || event->kind != fast->kind || event->line != decoded) qm::fuzz::broken();
  const auto strict = qm::support::parse_json(text, {.allow_duplicate_keys = true});
  if (!strict || !strict->is_object()) qm::fuzz::broken();
  const auto line = strict->find("line");
  const auto stream = strict->find("stream");
  if (line == strict->end() || !line->is_string() || stream == strict->end() ||
      !stream->is_string())
    qm::fuzz::broken();
  const bool to_stderr = stream->get_ref<const std::string&>() == "stderr";
  if (decoded != line->get_ref<const std::string&>() ||
      (fast->kind == qm::cli::sbx::ExecEvent::Kind::Stderr) != to_stderr)
    qm::fuzz::broken();
  return 0;
}
