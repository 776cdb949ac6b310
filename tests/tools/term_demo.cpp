// Drives the terminal helpers one at a time for the end-to-end tests:
//   term_demo confirm PROMPT y|n
//   term_demo input PROMPT [--default TEXT] [--reject TEXT]
//   term_demo select PROMPT [--initial N] ITEM...
//   term_demo countdown N
//   term_demo spinner MESSAGE NEXT_MESSAGE   (moves on at each Enter)
//   term_demo open URL
//   term_demo width
// The outcome goes to standard output as "result: ..."; failures to standard error as
// "error: ..." with status 1.

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/browser.hpp"
#include "support/clock.hpp"
#include "support/term/prompt.hpp"
#include "support/term/spinner.hpp"
#include "support/term/terminal.hpp"

namespace {

using namespace qm::support;

int fail(std::string_view text) {
  stderr_write(fmt::format("error: {}\n", text));
  return 1;
}

int usage() {
  return fail("usage: term_demo confirm|input|select|countdown|spinner|open|width ...");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string mode = args[0];

  if (mode == "confirm" && args.size() == 3) {
    auto answer = confirm(args[1], args[2] == "y");
    if (!answer) return fail(answer.error().text());
    fmt::print("result: {}\n", *answer ? "yes" : "no");
    return 0;
  }

  if (mode == "input" && args.size() >= 2) {
    std::optional<std::string> def;
    std::optional<std::string> reject;
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] == "--default")
        def = args[i + 1];
      else if (args[i] == "--reject")
        reject = args[i + 1];
      else
        return usage();
    }
    InputValidator validate;
    if (reject) {
      validate = [&](std::string_view answer) -> std::optional<std::string> {
        if (answer == *reject) return fmt::format("'{}' is not allowed", answer);
        return std::nullopt;
      };
    }
    auto answer = input(args[1], def, validate);
    if (!answer) return fail(answer.error().text());
    fmt::print("result: [{}]\n", *answer);
    return 0;
  }

  if (mode == "select" && args.size() >= 2) {
    std::optional<std::size_t> initial;
    std::size_t first = 2;
    if (args.size() >= 4 && args[2] == "--initial") {
      initial = std::stoul(args[3]);
      first = 4;
    }
    std::vector<std::string> items(args.begin() + static_cast<long>(first), args.end());
    auto chosen = select(args[1], items, initial);
    if (!chosen) return fail(chosen.error().text());
    fmt::print("result: {} {}\n", *chosen, items[*chosen]);
    return 0;
  }

  if (mode == "countdown" && args.size() == 2) {
    const int from = std::stoi(args[1]);
    countdown(
        from, [](int n) { return fmt::format("Continuing in {} {}...", n, seconds_unit(n)); },
        stderr_is_terminal(), default_clock(), true, stderr_sink());
    fmt::print("result: counted down from {}\n", from);
    return 0;
  }

  if (mode == "spinner" && args.size() == 3) {
    // Keys are read unechoed, so that the screen holds only the spinner.
    std::optional<RawMode> raw;
    if (stdin_is_terminal()) {
      if (auto r = RawMode::enter(STDIN_FILENO, RawMode::Kind::Keys)) raw.emplace(std::move(*r));
    }
    const auto next_key = [] {
      char c = 0;
      while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\r' && c != '\n') {
      }
    };
    auto spinner = start_spinner(args[1], stderr_is_terminal(), stderr_sink());
    next_key();
    spinner->set_message(args[2]);
    next_key();
    spinner->finish_and_clear();
    fmt::print("result: spinner stopped\n");
    return 0;
  }

  if (mode == "open" && args.size() == 2) {
    auto opened = open_url(args[1]);
    if (!opened) return fail(opened.error().text());
    fmt::print("result: opened\n");
    return 0;
  }

  if (mode == "width" && args.size() == 1) {
    fmt::print("result: {}\n", terminal_width());
    return 0;
  }

  return usage();
}
