#include "cli/image_build/progress.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx::image {

namespace {
bool is_spinner_line(const std::string& m) {
  return m.starts_with("Creating build context archive:") ||
         m.starts_with("Uploading build context archive:");
}
}  // namespace

void BuildProgress::clear_spinner() {
  if (spinner_) {
    spinner_->finish_and_clear();
    spinner_.reset();
  }
}

void BuildProgress::finish() {
  clear_spinner();
}

void BuildProgress::report(BuildProgressEvent event) {
  // Messages carry the service's IDs and the builder's output: on a terminal their control
  // characters are escaped, as in tables. A status or warning is one line there: a line feed
  // or tab in what it quotes is escaped as in a field. The builder's lines are its own.
  auto shown = [this](std::string_view text) { return support::for_terminal(text, terminal_); };
  auto one_line = [this](std::string_view text) {
    return support::for_terminal(support::field_for_terminal(text, terminal_), terminal_);
  };
  std::visit(support::overloaded{
                 [&](BuildProgressEvent::Status& s) {
                   if (is_spinner_line(s.message)) {
                     auto line = fmt::format("\u2699\uFE0F  {}", one_line(s.message));
                     if (spinner_) {
                       spinner_->set_message(std::move(line));
                       return;
                     }
                     // Made with its line, which is then its first frame.
                     support::Spinner::Options options;
                     options.enabled = terminal_;
                     options.tick_interval = std::chrono::milliseconds(0);
                     options.style = [](const support::ProgressState& st) {
                       return std::string(st.message);
                     };
                     options.out = err_;
                     spinner_ =
                         std::make_unique<support::Spinner>(std::move(line), std::move(options));
                     return;
                   }
                   clear_spinner();
                   err_.write(fmt::format("\u2699\uFE0F  {}\n", one_line(s.message)));
                   // A step is said before it is taken (an interrupt that comes as the line is
                   // shown finds the step not begun).
                   support::stderr_flush();
                 },
                 [&](BuildProgressEvent::Warning& w) {
                   clear_spinner();
                   err_.write(fmt::format("\u26A0\uFE0F  {}\n", one_line(w.message)));
                 },
                 [&](BuildProgressEvent::Output& o) {
                   clear_spinner();
                   err_.write(shown(o.line) + "\n");
                 },
             },
             event.value);
}

}  // namespace qm::cli::sbx::image
