#pragma once

// Small builders and a reader shared by the commands' grammar functions, so that a command's
// file pair states its arguments in a line each and reads them back field by field.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/args.hpp"

namespace qm::cli::grammar {

using support::args::Arg;
using support::args::ArgAction;
using support::args::ArgGroup;
using support::args::Command;
using support::args::Matches;
using support::args::ValueParser;

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

ValueParser i64_parser();
ValueParser u32_parser(std::int64_t min);
// A closed set of spellings; the matched value is read back as its index.
ValueParser enum_parser(std::span<const std::string_view> values);

Arg positional(std::string id, std::string help);
Arg required_positional(std::string id, std::string help);
// A positional that takes one or more words.
Arg list_positional(std::string id, std::string help);
// The command's words after its fixed positionals, hyphen-led ones included.
Arg trailing_args();
Arg option(std::string id, std::string long_name, std::string help);
Arg option(std::string id, std::string long_name, char short_name, std::string help);
Arg flag(std::string id, std::string long_name, std::string help);
Arg flag(std::string id, std::string long_name, char short_name, std::string help);
Arg repeated(Arg a);
// "Sandbox ID or name" unless told otherwise.
Arg sandbox_id(std::string help = "Sandbox ID or name");

// Adds `args` to `cmd` under one group named after the record they fill.
Command& with_args(Command& cmd, std::string group, std::vector<Arg> args);
// A command with arguments and no subcommands.
Command leaf(std::string name, std::string about, std::string group, std::vector<Arg> args);
// A level whose bare form prints its help as a usage error.
Command group_command(std::string name);

// Reads the fields of one record in order; the first missing required value is the error.
class Reader {
 public:
  explicit Reader(const Matches& m) : m_(m) {}

  template <typename T = std::string>
  T required(std::string_view id) {
    if (auto v = m_.get<T>(id)) return std::move(*v);
    fail(id);
    return T{};
  }
  template <typename T = std::string>
  std::optional<T> optional(std::string_view id) {
    return m_.get<T>(id);
  }
  template <typename T = std::string>
  std::vector<T> list(std::string_view id) {
    return m_.get_many<T>(id);
  }
  bool flag(std::string_view id) { return m_.flag(id); }
  template <typename E>
  std::optional<E> choice(std::string_view id) {
    if (auto i = m_.get<std::size_t>(id)) return static_cast<E>(*i);
    return std::nullopt;
  }
  template <typename E>
  std::vector<E> choices(std::string_view id) {
    std::vector<E> out;
    for (auto i : m_.get_many<std::size_t>(id)) out.push_back(static_cast<E>(i));
    return out;
  }

  template <typename T>
  [[nodiscard]] std::expected<T, std::string> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  void fail(std::string_view id) {
    if (!error_) error_ = support::args::missing_required_text(id);
  }

  const Matches& m_;
  std::optional<std::string> error_;
};

}  // namespace qm::cli::grammar
