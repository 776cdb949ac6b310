#pragma once

// The one progress writer of an image build. Everything goes to standard error, so that
// standard output stays free for a JSON result. The archive and upload percentage lines are
// shown on one line that is redrawn in place (only on a terminal).

#include <memory>
#include <string>
#include <variant>

#include "support/term/spinner.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli::sbx::image {

struct BuildProgressEvent {
  struct Status {
    std::string message;
  };
  struct Output {
    std::string stream;  // "stdout" when the source named none
    std::string line;
  };
  struct Warning {
    std::string message;
  };
  std::variant<Status, Output, Warning> value;

  static BuildProgressEvent status(std::string m) { return {Status{std::move(m)}}; }
  static BuildProgressEvent warning(std::string m) { return {Warning{std::move(m)}}; }
  static BuildProgressEvent output(std::string stream, std::string line) {
    return {Output{std::move(stream), std::move(line)}};
  }
};

class BuildProgress {
 public:
  // `err` receives every line; `err_is_terminal` decides whether the in-place line is drawn.
  BuildProgress(support::ProgressSink err, bool err_is_terminal)
      : err_(std::move(err)), terminal_(err_is_terminal) {}
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;
  ~BuildProgress() { finish(); }

  void report(BuildProgressEvent event);
  // Clears an in-place line still shown.
  void finish();

 private:
  void clear_spinner();

  support::ProgressSink err_;
  bool terminal_;
  std::unique_ptr<support::Spinner> spinner_;
};

inline void report_build_progress(BuildProgress& progress, BuildProgressEvent event) {
  progress.report(std::move(event));
}

}  // namespace qm::cli::sbx::image
