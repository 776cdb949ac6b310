#pragma once

// The session code writes its results through a text sink; ls and rm hand it one that
// prints through the command's `Io`.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/command.hpp"
#include "cli/json_output.hpp"

namespace qm::cli::sbx {

// Runs `step(sink)`; when the step succeeds, a failed print is the outcome. Text for a person
// goes through `Io::show`, JSON (`exact`) through `print_json_text`.
template <class Step>
[[nodiscard]] Outcome printing_through(const Io& io, Step step, bool exact = false) {
  std::optional<CliError> print_failure;
  auto sink = [&](std::string_view text) {
    auto printed = exact ? print_json_text(io, std::string(text)) : io.show(text);
    if (!printed) print_failure = std::move(printed.error());
  };
  Outcome result = step(sink);
  if (result && print_failure) return std::unexpected(std::move(*print_failure));
  return result;
}

}  // namespace qm::cli::sbx
