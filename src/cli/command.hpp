#pragma once

// How a command plugs into the command line. A command's file pair holds its options record,
// the function that builds its grammar, the reader from parsed matches to the record, and its
// handler `run_…(context, options, io)`. A group (`qm sbx`, `qm sbx image`, …) is a list of
// `CommandEntry`s made from those three functions; the list gives both the group's grammar,
// in help order, and its dispatch. See src/cli/README.md.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/io.hpp"
#include "support/args.hpp"

namespace qm::cli {

using support::args::Command;
using support::args::Matches;
using Outcome = std::expected<void, CliError>;

// What must hold before a handler runs: nothing, a credential, or a credential with an
// organization and a project (the guards may log the user in or set the project up).
enum class Guard { None, Authenticated, Project };

// A command read from the command line: its options record and its handler, held without
// naming their types so that no central list of records or handlers is needed.
class ParsedCommand {
 public:
  template <class Options>
  using Runner = Outcome (*)(CliContext&, const Options&, const Io&);

  // A record may choose its own guard through `std::optional<Guard> required_guard(const
  // Options&)` beside it; otherwise its group's guard applies.
  template <class Options>
  ParsedCommand(Options options, Runner<Options> run) {
    if constexpr (requires(const Options& o) { required_guard(o); }) {
      guard_ = required_guard(options);
    }
    held_ = std::make_shared<Held<Options>>(std::move(options), run);
  }

  [[nodiscard]] Outcome run(CliContext& context, const Io& io) const {
    return held_->run(context, io);
  }

  // The options record when it is of type `Options`.
  template <class Options>
  const Options* options() const {
    auto* held = dynamic_cast<const Held<Options>*>(held_.get());
    return held ? &held->options : nullptr;
  }

  Guard guard() const { return guard_.value_or(Guard::None); }
  // A group's guard first refuses an API URL whose host is no valid name; a record that
  // chooses its own guard (`cron`, `ls`, `deploy`) has always gone without that check.
  bool checks_api_host() const { return checks_api_host_; }
  // A group sets the guard of its commands unless a command chose its own.
  void default_guard(Guard guard) {
    if (guard_) return;
    guard_ = guard;
    checks_api_host_ = guard != Guard::None;
  }

  // Same type of record with equal values.
  bool operator==(const ParsedCommand& other) const { return held_->equals(*other.held_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Outcome run(CliContext& context, const Io& io) const = 0;
    virtual bool equals(const Base& other) const = 0;
  };
  template <class Options>
  struct Held final : Base {
    Held(Options o, Runner<Options> r) : options(std::move(o)), runner(r) {}
    [[nodiscard]] Outcome run(CliContext& context, const Io& io) const override {
      return runner(context, options, io);
    }
    bool equals(const Base& other) const override {
      auto* o = dynamic_cast<const Held*>(&other);
      return o && o->options == options;
    }
    Options options;
    Runner<Options> runner;
  };

  std::shared_ptr<const Base> held_;
  std::optional<Guard> guard_;
  bool checks_api_host_ = false;
};

using ReadResult = std::expected<ParsedCommand, std::string>;

// One line of a group's list: how to build the command's grammar and how to read its matches
// into a runnable command. Readers fail with the parser's reading texts, which the caller
// reports as usage errors.
struct CommandEntry {
  Command (*grammar)();
  ReadResult (*read)(Matches& matches);
  bool hidden = false;  // left out of the group's help listing
  // The command's name when the list gives it: the group then builds this command's grammar
  // only when the command line names it (or its help or an error needs it).
  std::string_view name;

  CommandEntry named(std::string_view n) const {
    CommandEntry e = *this;
    e.name = n;
    return e;
  }
  CommandEntry hide() const {
    CommandEntry e = *this;
    e.hidden = true;
    return e;
  }
};

// The entry of a command from its three functions:
//   Command Grammar();
//   std::expected<Options, std::string> Read(Matches&);
//   Outcome Run(CliContext&, const Options&, const Io&);
template <auto Grammar, auto Read, auto Run>
CommandEntry command_entry() {
  return CommandEntry{Grammar, [](Matches& matches) -> ReadResult {
                        auto options = Read(matches);
                        if (!options) return std::unexpected(std::move(options.error()));
                        return ParsedCommand(std::move(*options), Run);
                      }};
}

// Appends the entries' commands to `group`, in list order.
Command with_subcommands(Command group, std::span<const CommandEntry> entries);

// Reads the subcommand that `matches` holds (taken out of them) through the entry of its
// name.
[[nodiscard]] ReadResult read_subcommand(Matches& matches, std::span<const CommandEntry> entries);

// The error of a command that is not in this build: its report is "'qm {command}' is not
// available in this build" and the run ends with status 1.
CliError not_built(std::string_view command);

}  // namespace qm::cli
