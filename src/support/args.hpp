#pragma once

// A declarative command-line parser.
//
// A program describes its grammar as a tree of `Command`s holding `Arg`s, then calls
// `parse` with the words of its command line. The result is either a tree of `Matches`
// (one level per command, values keyed by argument id, with where each value came from)
// or a `ParseStop`: help or version text for standard output, or a usage error / help
// for standard error, always with the exit status to use. Nothing here prints or exits
// except `exit_with`, so grammars are tested by comparing texts.
//
// Conventions the parser follows (the ones users of conventional tools expect):
//   - `-h`/`--help` on every command, `-V`/`--version` on a command that has a version
//     (the root), a `help` subcommand on every command that has subcommands;
//   - long options as `--name value` or `--name=value`, short ones as `-n value`, `-nvalue`,
//     `-n=value` or clustered flags `-abc`; `--` ends option parsing;
//   - subcommands found by exact name or alias, or (with `infer_subcommands`, which spreads
//     to the whole subtree) by a prefix that selects exactly one subcommand;
//   - usage errors read "error: {message}\n\nUsage: {usage}\n\nFor more information, try
//     '--help'.\n" (value errors carry no usage line), exit status 2.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/env.hpp"

namespace qm::support::args {

class Arg;
class Command;

// ---------------------------------------------------------------------------------------
// Value parsers

// Why a value parser refused a value.
struct ValueFailure {
  enum class Kind {
    InvalidUtf8,   // the value is not UTF-8 text (reported with the usage line)
    InvalidValue,  // not one of the possible values (reported with the possible values)
    Validation,    // a checking routine refused it; `message` is its reason
  };
  Kind kind = Kind::Validation;
  std::string message;
};

// Turns one raw value (any bytes) into its typed form, stored in a std::any.
// `possible_values` is listed in help and in errors; empty for free values.
struct ValueParser {
  std::function<std::expected<std::any, ValueFailure>(std::string_view raw)> parse;
  std::vector<std::string> possible_values;

  // UTF-8 text, stored as std::string. The default for every argument that takes a value.
  static ValueParser string();
  // Any bytes (file-system paths), stored as std::string.
  static ValueParser os_string();
  // One of `values`, compared exactly; stored as the std::size_t position in `values`.
  static ValueParser enumeration(std::vector<std::string> values);
  // "true" or "false", stored as bool. Used by flags that read an environment variable.
  static ValueParser boolean();
  // 64-bit floating point in the standard text form ("invalid float literal", ...).
  static ValueParser f64();
  // Unsigned 64-bit decimal with an optional "+" ("invalid digit found in string", ...).
  static ValueParser u64();
  // Unsigned 64-bit decimal that is never zero ("number would be zero for non-zero type").
  static ValueParser non_zero_u64();
  // Signed decimal read as 64 bits, then held to [min, max] ("{} is not in {}..={}");
  // stored as T (for example std::uint32_t with min 0, max 4294967295).
  template <typename T>
  static ValueParser ranged(std::int64_t min, std::int64_t max);
  // A routine of the program: UTF-8 is required first, then `fn`'s failure text becomes
  // the reason of the invalid-value error.
  template <typename T>
  static ValueParser custom(std::function<std::expected<T, std::string>(std::string_view)> fn);
};

namespace detail {
[[nodiscard]] std::expected<std::int64_t, std::string> parse_i64(std::string_view text);
[[nodiscard]] std::expected<std::any, ValueFailure> utf8_or_failure(std::string_view raw);
}  // namespace detail

template <typename T>
ValueParser ValueParser::ranged(std::int64_t min, std::int64_t max) {
  ValueParser p;
  p.parse = [min, max](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    if (auto ok = detail::utf8_or_failure(raw); !ok) return std::unexpected(ok.error());
    auto n = detail::parse_i64(raw);
    if (!n) return std::unexpected(ValueFailure{ValueFailure::Kind::Validation, n.error()});
    if (*n < min || *n > max) {
      return std::unexpected(ValueFailure{
          ValueFailure::Kind::Validation,
          std::to_string(*n) + " is not in " + std::to_string(min) + "..=" + std::to_string(max)});
    }
    return std::any(static_cast<T>(*n));
  };
  return p;
}

template <typename T>
ValueParser ValueParser::custom(std::function<std::expected<T, std::string>(std::string_view)> fn) {
  ValueParser p;
  p.parse = [fn = std::move(fn)](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    if (auto ok = detail::utf8_or_failure(raw); !ok) return std::unexpected(ok.error());
    auto v = fn(raw);
    if (!v) return std::unexpected(ValueFailure{ValueFailure::Kind::Validation, v.error()});
    return std::any(std::move(*v));
  };
  return p;
}

// ---------------------------------------------------------------------------------------
// Arguments

enum class ArgAction {
  Set,      // takes its value(s) once; a second occurrence is an error
  Append,   // every occurrence appends its value(s)
  SetTrue,  // a switch: true when present, false otherwise (always has a value)
  Help,     // prints help
  Version,  // prints the version
};

// One option or positional. Options have a long and/or short name; an argument with
// neither is a positional, numbered in the order it is added to its command.
class Arg {
 public:
  explicit Arg(std::string id);

  Arg& long_name(std::string name);
  Arg& short_name(char c);
  Arg& alias(std::string long_alias);  // hidden extra long name
  Arg& value_name(std::string name);   // default: the id in upper case
  Arg& help(std::string text);
  Arg& action(ArgAction a);
  Arg& value_parser(ValueParser p);
  Arg& required(bool on = true);
  Arg& hide(bool on = true);
  // Values per occurrence: a positional with max > 1 takes several words (1..n: max =
  // SIZE_MAX). Options take exactly one value unless set otherwise.
  Arg& num_args(std::size_t min, std::size_t max);
  // A default given as text; parsed by the value parser and shown as "[default: x]".
  Arg& default_value(std::string text);
  // Reads this environment variable (when set) if the argument is absent from the command
  // line; shown as "[env: NAME=value]".
  Arg& env(std::string name);
  Arg& hide_env_values(bool on = true);  // "[env: NAME]": never show the value (secrets)
  Arg& hide_possible_values(bool on = true);
  Arg& hide_default_value(bool on = true);
  // Words starting with '-' are taken as values of this argument (unless, for a
  // positional, they spell a known option of the command).
  Arg& allow_hyphen_values(bool on = true);
  // Words like "-5" are taken as values of this argument.
  Arg& allow_negative_numbers(bool on = true);
  // For the last positional: once it has its first value, every later word is its value.
  Arg& trailing_var_arg(bool on = true);
  // Only explicit use (command line or environment) counts for these two; defaults do not.
  Arg& conflicts_with(std::string other_id);
  Arg& requires_arg(std::string other_id);
  // The argument is accepted (and its value stored at this level) in every subcommand below.
  Arg& global(bool on = true);
  Arg& display_order(int order);

  const std::string& id() const { return id_; }
  bool is_positional() const { return !long_ && !short_; }
  bool takes_value() const;
  // "--output <OUTPUT>", "-o <OUTPUT>", "--debug", "<NAME>", "[ARGS]..."
  std::string display() const;

 private:
  friend class Command;
  friend struct Internals;

  std::string id_;
  std::optional<std::string> long_;
  std::optional<char> short_;
  std::vector<std::string> aliases_;
  std::optional<std::string> value_name_;
  std::string help_;
  std::optional<ArgAction> action_;
  std::optional<ValueParser> parser_;
  bool required_ = false;
  bool hide_ = false;
  std::optional<std::pair<std::size_t, std::size_t>> num_args_;
  std::vector<std::string> defaults_;
  std::optional<std::string> env_;
  bool hide_env_values_ = false;
  bool hide_possible_values_ = false;
  bool hide_default_value_ = false;
  bool allow_hyphen_values_ = false;
  bool allow_negative_numbers_ = false;
  bool trailing_var_arg_ = false;
  std::vector<std::string> conflicts_;
  std::vector<std::string> requires_;
  bool global_ = false;
  std::optional<int> display_order_;
  std::size_t index_ = 0;  // positional number, from 1

  ArgAction effective_action() const;
  std::size_t min_values() const;
  std::size_t max_values() const;
  const ValueParser& effective_parser() const;
  std::string render_value(bool required) const;
  std::string stylized(std::optional<bool> required) const;
};

// A named group of argument ids (for records). It adds no constraint.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
};

// ---------------------------------------------------------------------------------------
// Commands

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  Command& version(std::string text);
  Command& after_help(std::string text);
  Command& alias(std::string name);          // hidden alias
  Command& visible_alias(std::string name);  // shown as "[aliases: ...]"
  Command& hide(bool on = true);
  Command& subcommand_required(bool on = true);
  // Given with no words after it, the command prints its help to standard error (status 2).
  Command& arg_required_else_help(bool on = true);
  // Subcommands may be given by a unique prefix; spreads to every command below.
  Command& infer_subcommands(bool on = true);
  Command& display_order(int order);
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  Command& subcommand(Command c);
  // A subcommand known by its name until the parser needs more of it: its grammar is built
  // then, so a run pays only for the commands on its line.
  Command& subcommand(std::string name, Command (*build)(), bool hidden = false);

  const std::string& name() const { return name_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<Command>& subcommands() const;
  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view name_or_alias) const;  // exact only
  Command* find_subcommand_mut(std::string_view name_or_alias);

 private:
  friend struct Internals;

  std::string name_;
  std::string about_;
  std::optional<std::string> version_;
  std::string after_help_;
  std::vector<std::pair<std::string, bool>> aliases_;  // (name, visible)
  bool hide_ = false;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  bool infer_subcommands_ = false;
  std::optional<int> display_order_;
  int next_display_order_ = 0;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
  Command (*build_)() = nullptr;  // set while this is a subcommand not yet built
};

// ---------------------------------------------------------------------------------------
// Results

// Texts of the three reading failures (the reader of a record reports them).
std::string missing_required_text(std::string_view id);
std::string missing_subcommand_text();
std::string unrecognized_subcommand_text(std::string_view name);

enum class ValueSource { DefaultValue, EnvVariable, CommandLine };

struct MatchedArg {
  ValueSource source = ValueSource::CommandLine;
  std::vector<std::string> raw;  // the words as given (bytes)
  std::vector<std::any> values;  // the parsed values, same order
};

// The matched values of one command level, and the chosen subcommand below it.
class Matches {
 public:
  bool contains(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;
  // A switch's value (false when absent).
  bool flag(std::string_view id) const;
  // The first parsed value as T (std::string for text and paths, std::size_t for
  // enumerations, the parser's type for numbers); empty when absent.
  template <typename T>
  std::optional<T> get(std::string_view id) const;
  // All parsed values as T, in command-line order; empty when absent.
  template <typename T>
  std::vector<T> get_many(std::string_view id) const;
  std::vector<std::string> raw(std::string_view id) const;

  // Helpers for readers that turn matches into records; their failure texts are the ones
  // the reading rules name.
  template <typename T>
  [[nodiscard]] std::expected<T, std::string> required(std::string_view id) const;

  const std::string* subcommand_name() const;
  const Matches* subcommand_matches() const;
  // Takes the subcommand out (name and its matches).
  std::optional<std::pair<std::string, Matches>> remove_subcommand();

  // Used by the parser.
  MatchedArg& entry(const std::string& id) { return args_[id]; }
  const std::map<std::string, MatchedArg, std::less<>>& all() const { return args_; }
  void set_subcommand(std::string name, Matches m);
  std::vector<std::string> order;  // ids in the order they were first matched

 private:
  std::map<std::string, MatchedArg, std::less<>> args_;
  std::unique_ptr<std::pair<std::string, Matches>> sub_;

 public:
  Matches() = default;
  Matches(const Matches& o);
  Matches& operator=(const Matches& o);
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;
};

template <typename T>
std::optional<T> Matches::get(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end() || it->second.values.empty()) return std::nullopt;
  if (const T* v = std::any_cast<T>(&it->second.values.front())) return *v;
  return std::nullopt;
}

template <typename T>
std::vector<T> Matches::get_many(std::string_view id) const {
  std::vector<T> out;
  auto it = args_.find(id);
  if (it == args_.end()) return out;
  for (const auto& a : it->second.values) {
    if (const T* v = std::any_cast<T>(&a)) out.push_back(*v);
  }
  return out;
}

template <typename T>
[[nodiscard]] std::expected<T, std::string> Matches::required(std::string_view id) const {
  if (auto v = get<T>(id)) return std::move(*v);
  return std::unexpected(missing_required_text(id));
}

// Why parsing stopped instead of giving matches.
struct ParseStop {
  enum class Kind {
    Help,           // -h, --help, `help`: standard output, status 0
    Version,        // -V, --version: standard output, status 0
    HelpOnMissing,  // a bare command group: its help on standard error, status 2
    UsageError,     // standard error, status 2
  };
  Kind kind = Kind::UsageError;
  std::string text;  // complete, ending in a line feed
  int status = 2;

  bool use_stderr() const { return kind == Kind::HelpOnMissing || kind == Kind::UsageError; }
};

// Parses `words` (the command line without the program path) against `root`.
// `getenv` looks up environment variables (defaults to the process environment).
using EnvLookup = support::EnvLookup;
[[nodiscard]] std::expected<Matches, ParseStop> parse(const Command& root,
                                                      std::span<const std::string> words,
                                                      const EnvLookup& getenv = {});

// Formats a message of the program's own (a reading failure) as a usage error of `cmd`:
// "error: {message}\n\nUsage: {usage}\n\nFor more information, try '--help'.\n".
ParseStop usage_error(const Command& cmd, std::string_view message);

// The help text of `cmd` as `-h` prints it. `path` names the command's ancestors for its
// usage line (for example {"qm", "sbx"} for `qm sbx create`); empty for the root.
std::string render_help(const Command& cmd, const std::vector<std::string>& path = {},
                        const EnvLookup& getenv = {});

// Prints the stop's text to its stream (standard error as an ending's last words,
// `stderr_finish`) and exits with its status.
[[noreturn]] void exit_with(const ParseStop& stop);

}  // namespace qm::support::args
