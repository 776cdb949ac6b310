#pragma once

// Interactive questions drawn on standard error and answered with keys from standard
// input: yes/no, a line of text, and a choice from a list. They need both streams to be
// terminals and fail at once with an error value otherwise, so a run without a terminal
// never waits for an answer that cannot come.

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qm::support {

struct PromptError {
  enum class Kind {
    NotATerminal,  // standard input or standard error is not a terminal
    Aborted,       // Esc, Ctrl-C or Ctrl-D
    NoItems,       // a selection from an empty list
    Io,            // reading or setting up the terminal failed
  };
  Kind kind;
  std::string message;

  std::string text() const { return message; }
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return nullptr; }
};

// The terminal a prompt talks to; tests hand in a pseudo-terminal.
struct PromptTerminal {
  int in_fd = STDIN_FILENO;
  int out_fd = STDERR_FILENO;
  // Whether the caller ends the run when the question is cancelled: the cancel then settles its
  // status, as it is read, whatever signal follows (`settle_ending`, support/interrupt.hpp).
  bool cancel_ends_run = false;
};

// A yes/no question answered by one key: y/Y, n/N, or Enter for the default.
[[nodiscard]] std::expected<bool, PromptError> confirm(std::string_view prompt, bool default_yes,
                                                       PromptTerminal terminal = {});

// Returns an error message for an unacceptable answer, nothing for a good one.
using InputValidator = std::function<std::optional<std::string>(std::string_view)>;

// A line of text. An empty answer takes `default_value` when there is one; the default is
// shown after the prompt. A validator's message is shown and the question asked again.
[[nodiscard]] std::expected<std::string, PromptError> input(
    std::string_view prompt, std::optional<std::string> default_value,
    const InputValidator& validate = {}, PromptTerminal terminal = {});

// A choice from `items`, moved with the arrow keys or j/k and taken with Enter. Without
// `initial` no entry is marked until the user moves, and Enter does nothing until then.
// Returns the index of the chosen item.
[[nodiscard]] std::expected<std::size_t, PromptError> select(
    std::string_view prompt, std::span<const std::string> items,
    std::optional<std::size_t> initial = std::nullopt, PromptTerminal terminal = {});

}  // namespace qm::support
