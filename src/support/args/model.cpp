// The grammar as the program builds it (arguments, commands) and the matches a parse
// gives back; and a command as the parser sees it, with the built-in switches added.

#include <algorithm>
#include <utility>

#include "support/args/internal.hpp"

namespace qm::support::args {

using namespace internal;

// ---------------------------------------------------------------------------------------
// Arg

Arg::Arg(std::string id) : id_(std::move(id)) {}

Arg& Arg::long_name(std::string name) {
  long_ = std::move(name);
  return *this;
}
Arg& Arg::short_name(char c) {
  short_ = c;
  return *this;
}
Arg& Arg::alias(std::string long_alias) {
  aliases_.push_back(std::move(long_alias));
  return *this;
}
Arg& Arg::value_name(std::string name) {
  value_name_ = std::move(name);
  return *this;
}
Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Arg& Arg::action(ArgAction a) {
  action_ = a;
  return *this;
}
Arg& Arg::value_parser(ValueParser p) {
  parser_ = std::move(p);
  return *this;
}
Arg& Arg::required(bool on) {
  required_ = on;
  return *this;
}
Arg& Arg::hide(bool on) {
  hide_ = on;
  return *this;
}
// Both bounds are inclusive. For a positional without an explicit action, a max above 1 also turns
// it into an appending argument, see effective_action.
Arg& Arg::num_args(std::size_t min, std::size_t max) {
  num_args_ = {min, max};
  return *this;
}
// Replaces the whole default list, so of two calls the last one counts. The text is kept as
// written and goes through the value parser during the parse, in add_defaults.
Arg& Arg::default_value(std::string text) {
  defaults_ = {std::move(text)};
  return *this;
}
Arg& Arg::env(std::string name) {
  env_ = std::move(name);
  return *this;
}
Arg& Arg::hide_env_values(bool on) {
  hide_env_values_ = on;
  return *this;
}
Arg& Arg::hide_possible_values(bool on) {
  hide_possible_values_ = on;
  return *this;
}
Arg& Arg::hide_default_value(bool on) {
  hide_default_value_ = on;
  return *this;
}
Arg& Arg::allow_hyphen_values(bool on) {
  allow_hyphen_values_ = on;
  return *this;
}
Arg& Arg::allow_negative_numbers(bool on) {
  allow_negative_numbers_ = on;
  return *this;
}
Arg& Arg::trailing_var_arg(bool on) {
  trailing_var_arg_ = on;
  return *this;
}
Arg& Arg::conflicts_with(std::string other_id) {
  conflicts_.push_back(std::move(other_id));
  return *this;
}
Arg& Arg::requires_arg(std::string other_id) {
  requires_.push_back(std::move(other_id));
  return *this;
}
Arg& Arg::global(bool on) {
  global_ = on;
  return *this;
}
Arg& Arg::display_order(int order) {
  display_order_ = order;
  return *this;
}

// An action set by hand wins. Otherwise a positional whose max is above 1 appends, and the rest
// fall to Set. An option with num_args(1, 3) is therefore still Set: it takes three words in one
// go but may not be repeated.
ArgAction Arg::effective_action() const {
  if (action_) return *action_;
  if (is_positional() && num_args_ && num_args_->second > 1) return ArgAction::Append;
  return ArgAction::Set;
}

bool Arg::takes_value() const {
  auto a = effective_action();
  return a == ArgAction::Set || a == ArgAction::Append;
}

// A switch has no values whatever num_args says. An argument that takes values without num_args
// wants exactly one.
std::size_t Arg::min_values() const {
  if (!takes_value()) return 0;
  return num_args_ ? num_args_->first : 1;
}

std::size_t Arg::max_values() const {
  if (!takes_value()) return 0;
  return num_args_ ? num_args_->second : 1;
}

// Returns a reference: to the argument's own parser, valid as long as the Arg, or to one of two
// function statics. Switches get the boolean parser because the parser feeds them the texts "true"
// and "false", which Matches::flag reads back as bool.
const ValueParser& Arg::effective_parser() const {
  static const ValueParser kString = ValueParser::string();
  static const ValueParser kBool = ValueParser::boolean();
  if (parser_) return *parser_;
  if (effective_action() == ArgAction::SetTrue) return kBool;
  return kString;
}

// Examples with value name X: an option with num_args(2, 2) gives "<X> <X>", and a positional with
// num_args(0, 5) gives "[X]...". Square brackets here are for positionals; the optional value of
// an option gets its brackets in stylized.
std::string Arg::render_value(bool required) const {
  std::string name = value_name_ ? *value_name_ : upper(id_);
  std::size_t min = num_args_ ? num_args_->first : 1;
  std::size_t max = num_args_ ? num_args_->second : 1;
  // A min of 0 must still print the name once.
  std::size_t count = std::max<std::size_t>(min, 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    if (is_positional() && (min == 0 || !required)) {
      out += "[" + name + "]";
    } else {
      out += "<" + name + ">";
    }
  }
  // The second test covers a positional set to Append without num_args: its max is 1, yet it keeps
  // collecting words.
  bool extra = count < max || (is_positional() && effective_action() == ArgAction::Append);
  if (extra) out += "...";
  return out;
}

// The long name is preferred over the short one. An option whose min is 0 comes out as "--name
// [<X>]", a switch as the bare name, and a positional as its value alone. Passing no `required`
// uses the argument's own setting, which changes the brackets of positionals only.
std::string Arg::stylized(std::optional<bool> required) const {
  std::string out;
  if (long_) {
    out = "--" + *long_;
  } else if (short_) {
    out = std::string("-") + *short_;
  }
  if (takes_value() && !is_positional()) {
    bool optional_value = min_values() == 0;
    out += optional_value ? " [" : " ";
    out += render_value(required.value_or(required_));
    if (optional_value) out += "]";
  } else if (is_positional()) {
    out += render_value(required.value_or(required_));
  }
  return out;
}

std::string Arg::display() const {
  return stylized(std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Command

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}
Command& Command::after_help(std::string text) {
  after_help_ = std::move(text);
  return *this;
}
Command& Command::alias(std::string name) {
  aliases_.emplace_back(std::move(name), false);
  return *this;
}
Command& Command::visible_alias(std::string name) {
  aliases_.emplace_back(std::move(name), true);
  return *this;
}
Command& Command::hide(bool on) {
  hide_ = on;
  return *this;
}
Command& Command::subcommand_required(bool on) {
  subcommand_required_ = on;
  return *this;
}
Command& Command::arg_required_else_help(bool on) {
  arg_required_else_help_ = on;
  return *this;
}
Command& Command::infer_subcommands(bool on) {
  infer_subcommands_ = on;
  return *this;
}
Command& Command::display_order(int order) {
  display_order_ = order;
  return *this;
}

// Names must be set before the argument is added, because whether it is positional is decided
// here. Positionals are numbered from 1 and options between them do not count, which is the
// numbering the parser's counter relies on.
Command& Command::arg(Arg a) {
  if (!a.display_order_) a.display_order_ = next_display_order_;
  // Advances even when the argument brought its own order, so later entries are numbered by their
  // place in the declaration.
  ++next_display_order_;
  if (a.is_positional()) {
    std::size_t n = 0;
    for (const auto& x : args_) n += x.is_positional() ? 1 : 0;
    a.index_ = n + 1;
  }
  // Growing this vector can move the arguments, and views hold pointers to them, so a command must
  // be complete before a view of it is made.
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}

// Draws from the same counter as arg(), so arguments and subcommands share one sequence.
Command& Command::subcommand(Command c) {
  if (!c.display_order_) c.display_order_ = next_display_order_;
  ++next_display_order_;
  subcommands_.push_back(std::move(c));
  return *this;
}

// Adds a placeholder holding just a name, a builder and the hidden mark. The builder runs when
// Internals::build first reaches it, which spares the cost of the whole tree up front.
Command& Command::subcommand(std::string name, Command (*build)(), bool hidden) {
  Command c(std::move(name));
  c.build_ = build;
  c.hide_ = hidden;
  return subcommand(std::move(c));
}

// Const for the caller, yet it swaps placeholders for the real commands first.
const std::vector<Command>& Command::subcommands() const {
  Internals::build_subcommands(*this);
  return subcommands_;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.id_ == id) return &a;
  }
  return nullptr;
}

// Placeholders must be built before the search, since they carry no aliases of their own. The
// match is exact, and the first command in declaration order wins. The pointer goes into
// subcommands_, so adding another subcommand may invalidate it.
const Command* Command::find_subcommand(std::string_view name_or_alias) const {
  Internals::build_subcommands(*this);
  for (const auto& c : subcommands_) {
    if (c.name_ == name_or_alias) return &c;
    for (const auto& [al, _] : c.aliases_) {
      if (al == name_or_alias) return &c;
    }
  }
  return nullptr;
}

Command* Command::find_subcommand_mut(std::string_view name_or_alias) {
  return const_cast<Command*>(std::as_const(*this).find_subcommand(name_or_alias));
}

// ---------------------------------------------------------------------------------------
// Matches

Matches::Matches(const Matches& o) : order(o.order), args_(o.args_) {
  // The nested matches are owned through a unique_ptr, so a copy has to clone them, and with them
  // the whole chain below.
  if (o.sub_) sub_ = std::make_unique<std::pair<std::string, Matches>>(*o.sub_);
}

Matches& Matches::operator=(const Matches& o) {
  if (this != &o) {
    order = o.order;
    args_ = o.args_;
    // The clone is finished before the old nested matches are released, so assigning from one's
    // own subcommand matches works.
    sub_ = o.sub_ ? std::make_unique<std::pair<std::string, Matches>>(*o.sub_) : nullptr;
  }
  return *this;
}

// True for values from the environment and for defaults too. After a successful parse a SetTrue
// switch is present even when nobody gave it, with the value false; use source() to tell the cases
// apart.
bool Matches::contains(std::string_view id) const {
  return args_.find(id) != args_.end();
}

std::optional<ValueSource> Matches::source(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  return it->second.source;
}

bool Matches::flag(std::string_view id) const {
  return get<bool>(id).value_or(false);
}

// Empty both for an unknown id and for an argument present without values.
std::vector<std::string> Matches::raw(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return {};
  return it->second.raw;
}

// Null when no subcommand was matched. The pointer is good until the subcommand is replaced or
// removed.
const std::string* Matches::subcommand_name() const {
  return sub_ ? &sub_->first : nullptr;
}
const Matches* Matches::subcommand_matches() const {
  return sub_ ? &sub_->second : nullptr;
}

// The reset matters: without it a moved-from pair would stay behind and subcommand_name would
// still report a subcommand.
std::optional<std::pair<std::string, Matches>> Matches::remove_subcommand() {
  if (!sub_) return std::nullopt;
  auto out = std::move(*sub_);
  sub_.reset();
  return out;
}

void Matches::set_subcommand(std::string name, Matches m) {
  sub_ = std::make_unique<std::pair<std::string, Matches>>(std::move(name), std::move(m));
}

std::string missing_required_text(std::string_view id) {
  return "the following required argument was not provided: " + std::string(id);
}
std::string missing_subcommand_text() {
  return "a subcommand is required but one was not provided";
}
std::string unrecognized_subcommand_text(std::string_view name) {
  return "the subcommand '" + std::string(name) + "' wasn't recognized";
}

// ---------------------------------------------------------------------------------------
// A command as the parser sees it

const Arg& Internals::help_arg() {
  // One shared object, because views store its address and outlive this call.
  static const Arg a = [] {
    Arg x("help");
    x.short_name('h').long_name("help").action(ArgAction::Help).help("Print help");
    x.display_order(kHelpOrder);
    return x;
  }();
  return a;
}

const Arg& Internals::version_arg() {
  static const Arg a = [] {
    Arg x("version");
    x.short_name('V').long_name("version").action(ArgAction::Version).help("Print version");
    x.display_order(kHelpOrder);
    return x;
  }();
  return a;
}

const Command& Internals::help_command() {
  // The address serves as identity: the parser compares a matched command with it to recognise the
  // help word, so this must stay a single object.
  static const Command c = [] {
    Command x("help");
    x.about("Print this message or the help of the given subcommand(s)");
    // Describes the words for display. The parser does not read them through this argument but
    // walks them itself in help_subcommand.
    x.arg(Arg("subcommand")
              .value_name("COMMAND")
              .num_args(0, kMany)
              .help("Print help for the subcommand(s)"));
    x.display_order(kHelpOrder);
    return x;
  }();
  return c;
}

// A placeholder is replaced in place, so pointers to it (a view's `subs`) stay valid. The
// commands are built once per parse and never shared between threads.
void Internals::build(const Command& cmd) {
  // Already a real command. The assignment below also replaces build_, so a second call normally
  // ends here.
  if (!cmd.build_) return;
  auto& c = const_cast<Command&>(cmd);
  Command built = c.build_();
  // The order given by the parent replaces the builder's, while either side may hide the command.
  // The name comes from the builder, so it has to match the placeholder's or lookups change once
  // it is built.
  built.display_order_ = c.display_order_;
  built.hide_ = built.hide_ || c.hide_;
  c = std::move(built);
}

// One level only; grandchildren stay placeholders until their own parent is looked into.
void Internals::build_subcommands(const Command& cmd) {
  for (const auto& c : cmd.subcommands_) build(c);
}

Internals::View Internals::make_view(const Command& cmd, const View* parent) {
  // Has to come first, since the pointers taken below would otherwise point into the placeholder's
  // members.
  build(cmd);
  View v;
  v.cmd = &cmd;
  for (const auto& a : cmd.args_) v.args.push_back(&a);
  if (parent) {
    for (const Arg* g : parent->globals) {
      // A command's own argument with the same id takes precedence over the inherited global one.
      if (!v.find(g->id_)) v.args.push_back(g);
    }
    v.globals = parent->globals;
  }
  // The list grows on the way down, so a grandchild sees the globals of both levels above it.
  for (const auto& a : cmd.args_) {
    if (a.global_) v.globals.push_back(&a);
  }
  v.args.push_back(&help_arg());
  if (cmd.version_) v.args.push_back(&version_arg());
  for (const auto& c : cmd.subcommands_) v.subs.push_back(&c);
  if (!v.subs.empty()) v.subs.push_back(&help_command());
  // Once switched on, inference holds for the commands below and cannot be turned off there.
  v.infer = cmd.infer_subcommands_ || (parent && parent->infer);
  if (parent) {
    v.bin_name = parent->bin_name + " " + cmd.name_;
    std::string mid = " ";
    // If the parent "qm" requires "<FILE>", a child "run" gets the usage name "qm <FILE> run" and
    // the plain name "qm run". It starts from the parent's bin_name, so just the direct parent's
    // required arguments appear.
    for (const auto& r : required_usage_from(*parent, {}, {}, nullptr, true)) mid += r + " ";
    v.usage_name = parent->bin_name + mid + cmd.name_;
  } else {
    v.bin_name = cmd.name_;
    v.usage_name = cmd.name_;
  }
  return v;
}

}  // namespace qm::support::args
