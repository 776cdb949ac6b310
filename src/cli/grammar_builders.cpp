/*
 * Shortens the declaration of arguments and commands to one call each. The argument builders stack
 * on one another, each adding a setting to the result of a simpler one, and leaf gathers finished
 * arguments into a command through with_args. The ids chosen here are the keys by which Reader
 * later fetches the values.
 */
#include "cli/grammar_builders.hpp"

#include <utility>

namespace qm::cli::grammar {

ValueParser i64_parser() {
  return ValueParser::ranged<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max());
}
// Only the lower bound is the caller's choice: u32_parser(1) sets the bounds 1 and 4294967295, so
// 0 is refused.
ValueParser u32_parser(std::int64_t min) {
  return ValueParser::ranged<std::uint32_t>(min, std::numeric_limits<std::uint32_t>::max());
}
// The order of the spellings matters, since Reader::choice casts the matched index to the enum:
// with {"a", "b"}, "b" is read as the enumerator of value 1. The texts are copied, so the parser
// owns its strings.
ValueParser enum_parser(std::span<const std::string_view> values) {
  std::vector<std::string> texts;
  for (auto v : values) texts.emplace_back(v);
  return ValueParser::enumeration(std::move(texts));
}

Arg positional(std::string id, std::string help) {
  return std::move(Arg(std::move(id)).help(std::move(help)));
}
Arg required_positional(std::string id, std::string help) {
  return std::move(positional(std::move(id), std::move(help)).required());
}
Arg list_positional(std::string id, std::string help) {
  return std::move(required_positional(std::move(id), std::move(help)).num_args(1, kUnbounded));
}
// Not required, so a command may end without such words. The id is fixed, and a command reads them
// back as "args".
Arg trailing_args() {
  return std::move(positional("args", "Command arguments")
                       .num_args(1, kUnbounded)
                       .allow_hyphen_values()
                       .trailing_var_arg());
}
Arg option(std::string id, std::string long_name, std::string help) {
  return std::move(Arg(std::move(id)).long_name(std::move(long_name)).help(std::move(help)));
}
Arg option(std::string id, std::string long_name, char short_name, std::string help) {
  return std::move(
      option(std::move(id), std::move(long_name), std::move(help)).short_name(short_name));
}
Arg flag(std::string id, std::string long_name, std::string help) {
  return std::move(
      option(std::move(id), std::move(long_name), std::move(help)).action(ArgAction::SetTrue));
}
Arg flag(std::string id, std::string long_name, char short_name, std::string help) {
  return std::move(
      flag(std::move(id), std::move(long_name), std::move(help)).short_name(short_name));
}
Arg repeated(Arg a) {
  return std::move(a.action(ArgAction::Append));
}
Arg sandbox_id(std::string help) {
  return required_positional("sandbox_id", std::move(help));
}

// The ids must be collected before the second loop, which moves the arguments into the command and
// leaves the vector's elements unspecified.
Command& with_args(Command& cmd, std::string group, std::vector<Arg> args) {
  ArgGroup g{std::move(group), {}};
  for (const auto& a : args) g.members.push_back(a.id());
  cmd.group(std::move(g));
  for (auto& a : args) cmd.arg(std::move(a));
  return cmd;
}

Command leaf(std::string name, std::string about, std::string group, std::vector<Arg> args) {
  Command cmd(std::move(name));
  with_args(cmd, std::move(group), std::move(args));
  cmd.about(std::move(about));
  return cmd;
}

// Sets no description and no subcommands; the caller adds them to the returned command.
Command group_command(std::string name) {
  Command cmd(std::move(name));
  cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

}  // namespace qm::cli::grammar
