#include "support/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <set>

namespace qm::support::args {

namespace {

constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kTermWidth = 100;
constexpr int kHelpOrder = 999;
constexpr std::string_view kTryHelp = "\n\nFor more information, try '--help'.\n";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Invalid bytes become U+FFFD so a refused value can still be named in a message.
std::string lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + len <= s.size() && valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::size_t display_width(std::string_view s) {
  return code_points(s).size();
}

// Jaro similarity, used to suggest a near name for a mistyped one.
double jaro(std::string_view a_text, std::string_view b_text) {
  auto a = code_points(a_text);
  auto b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_m(a.size()), b_m(b.size());
  double matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(i + range + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_m[j] && a[i] == b[j]) {
        a_m[i] = b_m[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  double transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_m[i]) continue;
    while (!b_m[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  transpositions /= 2;
  return (matches / a.size() + matches / b.size() + (matches - transpositions) / matches) / 3.0;
}

// Candidates similar enough to `v`, weakest first (so the best is last).
std::vector<std::string> did_you_mean(std::string_view v, const std::vector<std::string>& all) {
  std::vector<std::pair<double, std::string>> c;
  for (const auto& s : all) {
    double conf = jaro(v, s);
    if (conf > 0.7) c.emplace_back(conf, s);
  }
  std::stable_sort(c.begin(), c.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [_, s] : c) out.push_back(std::move(s));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

void push_unique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

bool is_number(std::string_view s) {
  bool seen_dot = false;
  std::optional<std::size_t> e;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '.' && !seen_dot && !e && i > 0) {
      seen_dot = true;
    } else if (c == 'e' && !e && i > 0) {
      e = i;
    } else {
      return false;
    }
  }
  return !e || *e != s.size() - 1;
}

bool is_negative_number(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && is_number(word.substr(1));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Value parsers

namespace detail {

std::expected<std::any, ValueFailure> utf8_or_failure(std::string_view raw) {
  if (!valid_utf8(raw)) return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidUtf8, ""});
  return std::any();
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool neg = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  for (char c : digits) {
    int d = c - '0';
    if (neg) {
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace detail

namespace {

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + d;
  }
  return value;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::expected<double, std::string> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  constexpr std::string_view kInvalid = "invalid float literal";
  bool neg = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::unexpected(std::string(kInvalid));
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::unexpected(std::string(kInvalid));
  }
  if (i != body.size()) return std::unexpected(std::string(kInvalid));
  std::string copy(body);
  if (!copy.empty() && copy.front() == '.') copy.insert(copy.begin(), '0');
  double value = std::strtod(copy.c_str(), nullptr);  // grammar already checked; no locale digits
  return neg ? -value : value;
}

}  // namespace

ValueParser ValueParser::string() {
  ValueParser p;
  p.parse = [](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    if (!valid_utf8(raw)) return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidUtf8, ""});
    return std::any(std::string(raw));
  };
  return p;
}

ValueParser ValueParser::os_string() {
  ValueParser p;
  p.parse = [](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    return std::any(std::string(raw));
  };
  return p;
}

ValueParser ValueParser::enumeration(std::vector<std::string> values) {
  ValueParser p;
  p.possible_values = values;
  p.parse = [values](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == raw) return std::any(i);
    }
    return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidValue, ""});
  };
  return p;
}

ValueParser ValueParser::boolean() {
  ValueParser p;
  p.possible_values = {"true", "false"};
  p.parse = [](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    if (raw == "true") return std::any(true);
    if (raw == "false") return std::any(false);
    return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidValue, ""});
  };
  return p;
}

ValueParser ValueParser::f64() {
  return custom<double>([](std::string_view t) { return parse_f64(t); });
}

ValueParser ValueParser::u64() {
  return custom<std::uint64_t>([](std::string_view t) { return parse_u64(t); });
}

ValueParser ValueParser::non_zero_u64() {
  return custom<std::uint64_t>([](std::string_view t) -> std::expected<std::uint64_t, std::string> {
    auto v = parse_u64(t);
    if (v && *v == 0) return std::unexpected("number would be zero for non-zero type");
    return v;
  });
}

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
Arg& Arg::num_args(std::size_t min, std::size_t max) {
  num_args_ = {min, max};
  return *this;
}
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

ArgAction Arg::effective_action() const {
  if (action_) return *action_;
  if (is_positional() && num_args_ && num_args_->second > 1) return ArgAction::Append;
  return ArgAction::Set;
}

bool Arg::takes_value() const {
  auto a = effective_action();
  return a == ArgAction::Set || a == ArgAction::Append;
}

std::size_t Arg::min_values() const {
  if (!takes_value()) return 0;
  return num_args_ ? num_args_->first : 1;
}

std::size_t Arg::max_values() const {
  if (!takes_value()) return 0;
  return num_args_ ? num_args_->second : 1;
}

const ValueParser& Arg::effective_parser() const {
  static const ValueParser kString = ValueParser::string();
  static const ValueParser kBool = ValueParser::boolean();
  if (parser_) return *parser_;
  if (effective_action() == ArgAction::SetTrue) return kBool;
  return kString;
}

std::string Arg::render_value(bool required) const {
  std::string name = value_name_ ? *value_name_ : upper(id_);
  std::size_t min = num_args_ ? num_args_->first : 1;
  std::size_t max = num_args_ ? num_args_->second : 1;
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
  bool extra = count < max || (is_positional() && effective_action() == ArgAction::Append);
  if (extra) out += "...";
  return out;
}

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

Command& Command::arg(Arg a) {
  if (!a.display_order_) a.display_order_ = next_display_order_;
  ++next_display_order_;
  if (a.is_positional()) {
    std::size_t n = 0;
    for (const auto& x : args_) n += x.is_positional() ? 1 : 0;
    a.index_ = n + 1;
  }
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}

Command& Command::subcommand(Command c) {
  if (!c.display_order_) c.display_order_ = next_display_order_;
  ++next_display_order_;
  subcommands_.push_back(std::move(c));
  return *this;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.id_ == id) return &a;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view name_or_alias) const {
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
  if (o.sub_) sub_ = std::make_unique<std::pair<std::string, Matches>>(*o.sub_);
}

Matches& Matches::operator=(const Matches& o) {
  if (this != &o) {
    order = o.order;
    args_ = o.args_;
    sub_ = o.sub_ ? std::make_unique<std::pair<std::string, Matches>>(*o.sub_) : nullptr;
  }
  return *this;
}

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

std::vector<std::string> Matches::raw(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return {};
  return it->second.raw;
}

const std::string* Matches::subcommand_name() const {
  return sub_ ? &sub_->first : nullptr;
}
const Matches* Matches::subcommand_matches() const {
  return sub_ ? &sub_->second : nullptr;
}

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
// Parsing and rendering

struct Internals {
  static const Arg& help_arg() {
    static const Arg a = [] {
      Arg x("help");
      x.short_name('h').long_name("help").action(ArgAction::Help).help("Print help");
      x.display_order(kHelpOrder);
      return x;
    }();
    return a;
  }
  static const Arg& version_arg() {
    static const Arg a = [] {
      Arg x("version");
      x.short_name('V').long_name("version").action(ArgAction::Version).help("Print version");
      x.display_order(kHelpOrder);
      return x;
    }();
    return a;
  }
  static const Command& help_command() {
    static const Command c = [] {
      Command x("help");
      x.about("Print this message or the help of the given subcommand(s)");
      x.arg(Arg("subcommand")
                .value_name("COMMAND")
                .num_args(0, kMany)
                .help("Print help for the subcommand(s)"));
      x.display_order(kHelpOrder);
      return x;
    }();
    return c;
  }

  // One command as the parser sees it: its own arguments plus the inherited global ones and
  // the built-in help and version switches, and its subcommands plus `help`.
  struct View {
    const Command* cmd = nullptr;
    std::vector<const Arg*> args;
    std::vector<const Command*> subs;
    std::vector<const Arg*> globals;  // handed down to subcommands
    std::string bin_name;
    std::string usage_name;
    bool infer = false;

    const Arg* find(std::string_view id) const {
      for (const Arg* a : args) {
        if (a->id_ == id) return a;
      }
      return nullptr;
    }
    const Arg* find_long(std::string_view name) const {
      for (const Arg* a : args) {
        if (a->long_ && *a->long_ == name) return a;
        for (const auto& al : a->aliases_) {
          if (al == name) return a;
        }
      }
      return nullptr;
    }
    const Arg* find_short(char c) const {
      for (const Arg* a : args) {
        if (a->short_ && *a->short_ == c) return a;
      }
      return nullptr;
    }
    std::vector<const Arg*> positionals() const {
      std::vector<const Arg*> out;
      for (const Arg* a : args) {
        if (a->is_positional()) out.push_back(a);
      }
      std::stable_sort(out.begin(), out.end(),
                       [](const Arg* x, const Arg* y) { return x->index_ < y->index_; });
      return out;
    }
    const Arg* positional(std::size_t index) const {
      for (const Arg* a : args) {
        if (a->is_positional() && a->index_ == index) return a;
      }
      return nullptr;
    }
    bool has_positionals() const { return positional(1) != nullptr; }
    const Command* find_sub(std::string_view w) const {
      for (const Command* c : subs) {
        if (c->name_ == w) return c;
        for (const auto& [al, _] : c->aliases_) {
          if (al == w) return c;
        }
      }
      return nullptr;
    }
    // Exact name or alias; with inference, a prefix of exactly one subcommand's name (or,
    // failing that, of one of its aliases).
    const Command* possible_sub(std::string_view w) const {
      if (infer && !w.empty()) {
        const Command* found = nullptr;
        int count = 0;
        for (const Command* c : subs) {
          bool hit = c->name_.starts_with(w);
          for (const auto& [al, _] : c->aliases_) hit = hit || al.starts_with(w);
          if (hit) {
            found = c;
            ++count;
          }
        }
        if (count == 1) return found;
      }
      return find_sub(w);
    }
    // What a "similar subcommand" tip may name: hidden commands and hidden aliases never
    // appear in any output.
    std::vector<std::string> visible_sub_names() const {
      std::vector<std::string> out;
      for (const Command* c : subs) {
        if (c->hide_) continue;
        out.push_back(c->name_);
        for (const auto& [al, visible] : c->aliases_) {
          if (visible) out.push_back(al);
        }
      }
      return out;
    }
    bool has_visible_subs() const {
      return std::any_of(subs.begin(), subs.end(), [](const Command* c) { return !c->hide_; });
    }
  };

  static View make_view(const Command& cmd, const View* parent) {
    View v;
    v.cmd = &cmd;
    for (const auto& a : cmd.args_) v.args.push_back(&a);
    if (parent) {
      for (const Arg* g : parent->globals) {
        if (!v.find(g->id_)) v.args.push_back(g);
      }
      v.globals = parent->globals;
    }
    for (const auto& a : cmd.args_) {
      if (a.global_) v.globals.push_back(&a);
    }
    v.args.push_back(&help_arg());
    if (cmd.version_) v.args.push_back(&version_arg());
    for (const auto& c : cmd.subcommands_) v.subs.push_back(&c);
    if (!v.subs.empty()) v.subs.push_back(&help_command());
    v.infer = cmd.infer_subcommands_ || (parent && parent->infer);
    if (parent) {
      v.bin_name = parent->bin_name + " " + cmd.name_;
      std::string mid = " ";
      for (const auto& r : required_usage_from(*parent, {}, {}, nullptr, true)) mid += r + " ";
      v.usage_name = parent->bin_name + mid + cmd.name_;
    } else {
      v.bin_name = cmd.name_;
      v.usage_name = cmd.name_;
    }
    return v;
  }

  // ---- usage ------------------------------------------------------------------------

  static std::vector<std::string> required_graph(const View& v) {
    std::vector<std::string> out;
    for (const Arg* a : v.args) {
      if (a->required_) out.push_back(a->id_);
    }
    return out;
  }

  static std::vector<std::string> unroll_requires(const View& v, const std::string& id) {
    std::vector<std::string> out;
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
      std::string cur = todo.back();
      todo.pop_back();
      const Arg* a = v.find(cur);
      if (!a) continue;
      for (const auto& r : a->requires_) {
        if (r != id && std::find(out.begin(), out.end(), r) == out.end()) {
          out.push_back(r);
          todo.push_back(r);
        }
      }
    }
    return out;
  }

  static bool explicit_in(const Matches* m, std::string_view id) {
    if (!m) return false;
    auto s = m->source(id);
    return s && *s != ValueSource::DefaultValue;
  }

  // Required arguments not yet given, options first, then positionals by number.
  static std::vector<std::string> required_usage_from(const View& v,
                                                      const std::vector<std::string>& required,
                                                      const std::vector<std::string>& incls,
                                                      const Matches* m, bool use_graph) {
    std::vector<std::string> req = use_graph && required.empty() ? required_graph(v) : required;
    std::vector<std::string> unrolled;
    for (const auto& r : req) {
      for (const auto& x : unroll_requires(v, r)) unrolled.push_back(x);
      unrolled.push_back(r);
    }
    std::vector<std::string> opts;
    std::map<std::size_t, std::string> pos;
    auto visit = [&](const std::string& id) {
      const Arg* a = v.find(id);
      if (!a || explicit_in(m, id)) return;
      if (a->is_positional()) {
        pos[a->index_] = a->stylized(true);
      } else {
        push_unique(opts, a->stylized(true));
      }
    };
    for (const auto& id : unrolled) visit(id);
    for (const auto& id : incls) visit(id);
    for (auto& [_, s] : pos) opts.push_back(s);
    return opts;
  }

  static bool needs_options_tag(const View& v) {
    for (const Arg* a : v.args) {
      if (a->is_positional()) continue;
      if (a->long_ && (*a->long_ == "help" || *a->long_ == "version")) continue;
      if (a->hide_ || a->required_) continue;
      return true;
    }
    return false;
  }

  static std::vector<std::string> usage_args(const View& v,
                                             const std::vector<std::string>& required,
                                             const std::vector<std::string>& incls) {
    std::vector<std::string> unrolled;
    for (const auto& r : required) {
      for (const auto& x : unroll_requires(v, r)) unrolled.push_back(x);
      unrolled.push_back(r);
    }
    std::vector<std::string> opts;
    std::map<std::size_t, std::string> pos;
    for (const std::vector<std::string>* list :
         {static_cast<const std::vector<std::string>*>(&unrolled), &incls}) {
      for (const auto& id : *list) {
        const Arg* a = v.find(id);
        if (!a) continue;
        if (a->is_positional()) {
          pos[a->index_] = a->stylized(true);
        } else {
          push_unique(opts, a->stylized(true));
        }
      }
    }
    for (const Arg* p : v.positionals()) {
      if (p->hide_) continue;
      if (!pos.contains(p->index_)) pos[p->index_] = p->stylized(false);
    }
    for (auto& [_, s] : pos) opts.push_back(s);
    return opts;
  }

  // "Usage: ..." for `cmd`; with `used` empty, the full form shown in help.
  static std::string usage(const View& v, const std::vector<std::string>& used = {},
                           const std::optional<std::vector<std::string>>& required = {}) {
    std::vector<std::string> req = required ? *required : required_graph(v);
    std::string out = v.usage_name;
    if (used.empty() && needs_options_tag(v)) out += " [OPTIONS]";
    for (const auto& s : usage_args(v, req, used)) out += " " + s;
    if (used.empty()) {
      if (v.has_visible_subs()) out += v.cmd->subcommand_required_ ? " <COMMAND>" : " [COMMAND]";
    } else if (v.cmd->subcommand_required_) {
      out += " <COMMAND>";
    }
    return "Usage: " + out;
  }

  // ---- errors -----------------------------------------------------------------------

  static ParseStop usage_stop(std::string text) {
    return ParseStop{ParseStop::Kind::UsageError, std::move(text), 2};
  }

  static ParseStop error_text(const std::string& body, const std::vector<std::string>& tips,
                              const std::optional<std::string>& usage_line) {
    std::string out = "error: " + body;
    if (!tips.empty()) {
      out += "\n";
      for (const auto& t : tips) out += "\n  tip: " + t;
    }
    if (usage_line) out += "\n\n" + *usage_line;
    out += kTryHelp;
    return usage_stop(std::move(out));
  }

  static std::string similar(std::string_view what, const std::vector<std::string>& names) {
    std::string out;
    if (names.size() == 1) {
      out = "a similar " + std::string(what) + " exists: ";
    } else {
      out = "some similar " + std::string(what) + "s exist: ";
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "'" + names[i] + "'";
    }
    return out;
  }

  static std::string values_list(const std::vector<std::string>& values) {
    if (values.empty()) return "";
    std::string out = "\n  [possible values: ";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ", ";
      bool space = values[i].find_first_of(" \t\n") != std::string::npos;
      out += space ? "\"" + values[i] + "\"" : values[i];
    }
    return out + "]";
  }

  static ParseStop value_error(const View& v, const Arg& a, std::string_view raw,
                               const ValueFailure& f) {
    switch (f.kind) {
      case ValueFailure::Kind::InvalidUtf8:
        return error_text("invalid UTF-8 was detected in one or more arguments", {}, usage(v));
      case ValueFailure::Kind::InvalidValue: {
        const auto& pv = a.effective_parser().possible_values;
        std::string body = "invalid value '" + lossy(raw) + "' for '" + a.display() + "'";
        body += values_list(pv);
        std::vector<std::string> tips;
        auto best = did_you_mean(lossy(raw), pv);
        if (!best.empty()) tips.push_back("a similar value exists: '" + best.back() + "'");
        return error_text(body, tips, usage(v));
      }
      case ValueFailure::Kind::Validation:
        return error_text(
            "invalid value '" + lossy(raw) + "' for '" + a.display() + "': " + f.message, {},
            usage(v));
    }
    return usage_stop("error: invalid value\n");
  }

  static ParseStop empty_value_error(const View& v, const Arg& a) {
    std::string body = "a value is required for '" + a.display() + "' but none was supplied";
    body += values_list(a.effective_parser().possible_values);
    return error_text(body, {}, usage(v));
  }

  // ---- help -------------------------------------------------------------------------

  static std::string spec_vals(const Arg& a, const EnvLookup& env) {
    std::vector<std::string> out;
    if (a.env_) {
      if (a.hide_env_values_) {
        out.push_back("[env: " + *a.env_ + "]");
      } else {
        auto val = env(*a.env_);
        out.push_back("[env: " + *a.env_ + "=" + lossy(val.value_or("")) + "]");
      }
    }
    if (a.takes_value() && !a.hide_default_value_ && !a.defaults_.empty()) {
      std::vector<std::string> shown;
      for (const auto& d : a.defaults_) {
        shown.push_back(d.find_first_of(" \t\n") != std::string::npos ? "\"" + d + "\"" : d);
      }
      out.push_back("[default: " + join(shown, " ") + "]");
    }
    if (a.takes_value() && !a.hide_possible_values_) {
      const auto& pv = a.effective_parser().possible_values;
      if (!pv.empty()) out.push_back("[possible values: " + join(pv, ", ") + "]");
    }
    return join(out, " ");
  }

  static std::string indent_lines(const std::string& text, std::size_t spaces) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\n') out += std::string(spaces, ' ');
    }
    return out;
  }

  static std::string help_body(const std::string& about, const std::string& spec) {
    std::string h = about;
    if (!spec.empty()) {
      if (!h.empty()) h += " ";
      h += spec;
    }
    return h;
  }

  static std::string write_args(const std::vector<const Arg*>& args, const EnvLookup& env) {
    std::size_t longest = 2;
    for (const Arg* a : args) {
      if (a->takes_value() || a->long_ || !a->short_) {
        std::size_t w = display_width(a->display()) + (a->is_positional() ? 0 : 4);
        longest = std::max(longest, w);
      }
    }
    std::size_t taken = longest + 4;
    bool next_line = false;
    for (const Arg* a : args) {
      std::size_t hw = display_width(a->help_) + display_width(spec_vals(*a, env));
      if (kTermWidth >= taken && taken * 100 > 40 * kTermWidth && hw > kTermWidth - taken) {
        next_line = true;
      }
    }
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Arg& a = *args[i];
      if (i) out += "\n";
      std::string line = "  ";
      if (a.short_ && a.long_) {
        line += std::string("-") + *a.short_ + ", --" + *a.long_;
      } else if (a.short_) {
        line += std::string("-") + *a.short_;
      } else if (a.long_) {
        line += "    --" + *a.long_;
      }
      if (a.is_positional()) {
        line += a.render_value(a.required_);
      } else if (a.takes_value()) {
        line += a.min_values() == 0 ? " [" + a.render_value(a.required_) + "]"
                                    : " " + a.render_value(a.required_);
      }
      std::string h = help_body(a.help_, spec_vals(a, env));
      std::size_t col = next_line ? 10 : longest + 4;
      if (!h.empty()) {
        if (next_line) {
          line += "\n" + std::string(10, ' ');
        } else {
          std::size_t w = display_width(line);
          line += std::string(col > w ? col - w : 1, ' ');
        }
        line += indent_lines(h, col);
      }
      out += line;
    }
    return out;
  }

  static std::string write_subcommands(const View& v) {
    std::vector<const Command*> subs;
    for (const Command* c : v.subs) {
      if (!c->hide_) subs.push_back(c);
    }
    std::stable_sort(subs.begin(), subs.end(), [](const Command* x, const Command* y) {
      int ox = x->display_order_.value_or(kHelpOrder), oy = y->display_order_.value_or(kHelpOrder);
      if (ox != oy) return ox < oy;
      return x->name_ < y->name_;
    });
    std::size_t longest = 2;
    for (const Command* c : subs) longest = std::max(longest, display_width(c->name_));
    std::string out;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      const Command& c = *subs[i];
      if (i) out += "\n";
      std::vector<std::string> visible;
      for (const auto& [al, vis] : c.aliases_) {
        if (vis) visible.push_back(al);
      }
      std::string spec = visible.empty() ? "" : "[aliases: " + join(visible, ", ") + "]";
      std::string h = help_body(c.about_, spec);
      std::string line = "  " + c.name_;
      if (!h.empty()) {
        line += std::string(longest + 4 - display_width(line), ' ');
        line += indent_lines(h, longest + 4);
      }
      out += line;
    }
    return out;
  }

  static std::string option_key(const Arg& a) {
    if (a.short_) {
      char c = *a.short_;
      bool lower = c >= 'a' && c <= 'z';
      std::string s(1, lower ? c : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
      s += lower ? '0' : '1';
      return s;
    }
    if (a.long_) return *a.long_;
    return a.id_;
  }

  static std::string help(const View& v, const EnvLookup& env) {
    const Command& c = *v.cmd;
    std::string out;
    if (!c.about_.empty()) out += c.about_ + "\n\n";
    out += usage(v) + "\n\n";
    std::vector<const Arg*> pos, opts;
    for (const Arg* a : v.args) {
      if (a->hide_) continue;
      (a->is_positional() ? pos : opts).push_back(a);
    }
    std::stable_sort(pos.begin(), pos.end(),
                     [](const Arg* x, const Arg* y) { return x->index_ < y->index_; });
    std::stable_sort(opts.begin(), opts.end(), [](const Arg* x, const Arg* y) {
      int ox = x->display_order_.value_or(kHelpOrder), oy = y->display_order_.value_or(kHelpOrder);
      if (ox != oy) return ox < oy;
      return option_key(*x) < option_key(*y);
    });
    std::vector<std::string> sections;
    if (v.has_visible_subs()) sections.push_back("Commands:\n" + write_subcommands(v));
    if (!pos.empty()) sections.push_back("Arguments:\n" + write_args(pos, env));
    if (!opts.empty()) sections.push_back("Options:\n" + write_args(opts, env));
    out += join(sections, "\n\n");
    if (!c.after_help_.empty()) out += "\n\n" + c.after_help_;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out + "\n";
  }

  // ---- parsing ----------------------------------------------------------------------

  class Parser {
   public:
    Parser(const View& v, const EnvLookup& env) : v_(v), env_(env) {}

    std::expected<Matches, ParseStop> run(std::span<const std::string> words, std::size_t cursor) {
      enum class State { Done, Opt, Pos };
      State state = State::Done;
      std::size_t pos_counter = 1;
      bool trailing = false;
      const Command* sub = nullptr;

      while (cursor < words.size()) {
        const std::string& word = words[cursor++];
        bool hyphen_ok = state != State::Done && pending_ && pending_->arg->allow_hyphen_values_;
        if (!trailing) {
          if (state == State::Done) {
            if (const Command* c = v_.possible_sub(word)) {
              if (c == &help_command()) return help_subcommand(words, cursor);
              sub = c;
              break;
            }
          }
          if (word == "--") {
            if (!hyphen_ok) {
              if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
              state = State::Done;
              trailing = true;
              continue;
            }
          } else if (word.size() > 2 && word.starts_with("--")) {
            if (!hyphen_ok) {
              auto r = parse_long(word, pos_counter, words, cursor, trailing);
              if (!r) return std::unexpected(r.error());
              if (*r == LongResult::Opt) {
                state = State::Opt;
                continue;
              }
              if (*r == LongResult::Done) {
                state = State::Done;
                continue;
              }
              // Otherwise a value for an argument that takes hyphen values.
            }
          } else if (word.size() > 1 && word[0] == '-') {
            auto r = parse_short(word, state != State::Done, pos_counter, trailing);
            if (!r) return std::unexpected(r.error());
            if (*r == LongResult::Opt) {
              state = State::Opt;
              continue;
            }
            if (*r == LongResult::Done) {
              state = State::Done;
              continue;
            }
          }
          if (state == State::Opt && pending_) {
            pending_->raw.push_back(word);
            if (pending_->raw.size() >= pending_->arg->max_values()) {
              if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
              state = State::Done;
            }
            continue;
          }
        }
        // A positional value.
        const Arg* p = v_.positional(pos_counter);
        if (!p) {
          if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
          return std::unexpected(match_arg_error(word, trailing));
        }
        if (p->trailing_var_arg_) trailing = true;
        bool multiple = p->effective_action() == ArgAction::Append || p->max_values() > 1;
        if (!pending_ || pending_->arg != p || !multiple) {
          if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
          pending_ = Pending{p, {}};
        }
        pending_->raw.push_back(word);
        if (!multiple) {
          ++pos_counter;
          state = State::Done;
        } else {
          state = State::Pos;
        }
      }

      if (sub) {
        View child = make_view(*sub, &v_);
        Parser cp(child, env_);
        auto cm = cp.run(words, cursor);
        if (!cm) return cm;
        // Values of global arguments given below belong to the level that declares them.
        for (const Arg* g : v_.globals) {
          if (explicit_in(&*cm, g->id_) && !explicit_in(&m_, g->id_)) {
            if (!m_.contains(g->id_)) m_.order.push_back(g->id_);
            m_.entry(g->id_) = cm->all().find(g->id_)->second;
          }
        }
        m_.set_subcommand(sub->name_, std::move(*cm));
      }
      if (state == State::Opt && pending_ && pending_->raw.empty() &&
          pending_->arg->min_values() > 0) {
        return std::unexpected(empty_value_error(v_, *pending_->arg));
      }
      if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
      if (auto r = add_env(); !r) return std::unexpected(r.error());
      if (auto r = add_defaults(); !r) return std::unexpected(r.error());
      if (auto r = validate(); !r) return std::unexpected(r.error());
      return std::move(m_);
    }

   private:
    enum class LongResult { Opt, Done, Value };
    struct Pending {
      const Arg* arg;
      std::vector<std::string> raw;
    };

    const View& v_;
    const EnvLookup& env_;
    Matches m_;
    std::optional<Pending> pending_;

    using Status = std::expected<void, ParseStop>;

    Status resolve_pending() {
      if (!pending_) return {};
      Pending p = std::move(*pending_);
      pending_.reset();
      return react(*p.arg, p.raw, ValueSource::CommandLine);
    }

    Status react(const Arg& a, std::vector<std::string> raw, ValueSource source) {
      if (source == ValueSource::CommandLine && a.takes_value() && a.min_values() > 0 &&
          raw.empty()) {
        return std::unexpected(empty_value_error(v_, a));
      }
      auto action = a.effective_action();
      if (action == ArgAction::SetTrue && raw.empty()) raw = {"true"};
      bool present = m_.contains(a.id_);
      if ((action == ArgAction::Set || action == ArgAction::SetTrue) && present) {
        return std::unexpected(error_text(
            "the argument '" + a.display() + "' cannot be used multiple times", {}, usage(v_)));
      }
      MatchedArg& e = m_.entry(a.id_);
      if (!present) m_.order.push_back(a.id_);
      e.source = source;
      for (auto& r : raw) {
        auto parsed = a.effective_parser().parse(r);
        if (!parsed) return std::unexpected(value_error(v_, a, r, parsed.error()));
        e.values.push_back(std::move(*parsed));
        e.raw.push_back(std::move(r));
      }
      return {};
    }

    std::expected<LongResult, ParseStop> parse_long(const std::string& word,
                                                    std::size_t pos_counter,
                                                    std::span<const std::string> words,
                                                    std::size_t cursor, bool trailing) {
      std::string_view body = std::string_view(word).substr(2);
      std::optional<std::string> attached;
      std::string name(body);
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        name = std::string(body.substr(0, eq));
        attached = std::string(body.substr(eq + 1));
      }
      const Arg* a = v_.find_long(name);
      if (!a) {
        const Arg* p = v_.positional(pos_counter);
        if (p && p->allow_hyphen_values_) return LongResult::Value;
        pending_.reset();
        return std::unexpected(unknown_long(name, words, cursor, trailing));
      }
      if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
      if (auto s = special(*a)) return std::unexpected(*s);
      if (!a->takes_value()) {
        if (attached) {
          return std::unexpected(error_text("unexpected value '" + lossy(*attached) + "' for '" +
                                                a->display() + "' found; no more were expected",
                                            {}, usage(v_)));
        }
        if (auto r = react(*a, {}, ValueSource::CommandLine); !r) return std::unexpected(r.error());
        return LongResult::Done;
      }
      if (attached) {
        if (auto r = react(*a, {*attached}, ValueSource::CommandLine); !r) {
          return std::unexpected(r.error());
        }
        return LongResult::Done;
      }
      pending_ = Pending{a, {}};
      return LongResult::Opt;
    }

    std::expected<LongResult, ParseStop> parse_short(const std::string& word, bool in_value,
                                                     std::size_t pos_counter, bool trailing) {
      if (in_value && pending_) {
        const Arg* cur = pending_->arg;
        if (cur->allow_hyphen_values_ ||
            (cur->allow_negative_numbers_ && is_negative_number(word))) {
          return LongResult::Value;
        }
      }
      const Arg* p = v_.positional(pos_counter);
      if (p && p->allow_negative_numbers_ && is_negative_number(word)) return LongResult::Value;
      if (p && p->allow_hyphen_values_) {
        for (std::size_t i = 1; i < word.size(); ++i) {
          if (!v_.find_short(word[i])) return LongResult::Value;
        }
      }
      for (std::size_t i = 1; i < word.size(); ++i) {
        char c = word[i];
        const Arg* a = v_.find_short(c);
        if (a) {
          if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        } else {
          // An unknown flag is the error to report, even over an option left without value.
          pending_.reset();
          std::string shown = "-" + lossy(std::string_view(word).substr(i, 1));
          std::vector<std::string> tips;
          if (!trailing && v_.has_positionals()) {
            tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
          }
          return std::unexpected(
              error_text("unexpected argument '" + shown + "' found", tips, usage(v_)));
        }
        if (auto s = special(*a)) return std::unexpected(*s);
        if (!a->takes_value()) {
          if (auto r = react(*a, {}, ValueSource::CommandLine); !r) {
            return std::unexpected(r.error());
          }
          continue;
        }
        std::string rest = word.substr(i + 1);
        bool had_eq = !rest.empty() && rest[0] == '=';
        if (had_eq) rest.erase(0, 1);
        if (!rest.empty() || had_eq) {
          if (auto r = react(*a, {rest}, ValueSource::CommandLine); !r) {
            return std::unexpected(r.error());
          }
          return LongResult::Done;
        }
        pending_ = Pending{a, {}};
        return LongResult::Opt;
      }
      return LongResult::Done;
    }

    // Help and version switches end the parse at once.
    std::optional<ParseStop> special(const Arg& a) {
      if (a.effective_action() == ArgAction::Help) {
        return ParseStop{ParseStop::Kind::Help, help(v_, env_), 0};
      }
      if (a.effective_action() == ArgAction::Version) {
        const Command& c = *v_.cmd;
        return ParseStop{ParseStop::Kind::Version, c.name_ + " " + c.version_.value_or("") + "\n",
                         0};
      }
      return std::nullopt;
    }

    std::vector<std::string> explicit_used() const {
      std::vector<std::string> used;
      for (const auto& id : m_.order) {
        const Arg* a = v_.find(id);
        if (a && !a->hide_ && explicit_in(&m_, id)) used.push_back(id);
      }
      return used;
    }

    ParseStop unknown_long(const std::string& name, std::span<const std::string> words,
                           std::size_t cursor, bool trailing) {
      std::vector<std::string> longs;
      for (const Arg* a : v_.args) {
        if (a->long_ && !a->hide_) longs.push_back(*a->long_);
      }
      std::vector<std::string> tips;
      auto cands = did_you_mean(name, longs);
      std::optional<std::string> suggested_arg;
      if (!cands.empty()) {
        suggested_arg = "--" + cands.back();
      } else {
        // A similar option of a subcommand named later on the line.
        std::optional<std::pair<std::size_t, std::string>> best;
        for (const Command* c : v_.subs) {
          std::vector<std::string> sl;
          for (const auto& a : c->args_) {
            if (a.long_ && !a.hide_) sl.push_back(*a.long_);
          }
          auto sc = did_you_mean(name, sl);
          if (sc.empty()) continue;
          for (std::size_t k = cursor; k < words.size(); ++k) {
            if (words[k] == c->name_) {
              if (!best || k < best->first)
                best = {{k, "'" + c->name_ + " --" + sc.back() + "' exists"}};
              break;
            }
          }
        }
        if (best) tips.push_back(best->second);
      }
      bool has_trailing_pos = false;
      for (const Arg* p : v_.positionals()) has_trailing_pos |= p->trailing_var_arg_;
      bool suggest_escape =
          (!suggested_arg || has_trailing_pos) && !trailing && v_.has_positionals();
      std::string shown = "--" + lossy(name);
      std::vector<std::string> all_tips;
      std::string body = "unexpected argument '" + shown + "' found";
      if (suggested_arg) {
        // A near option comes first, before the other tips.
        body += "\n\n  tip: a similar argument exists: '" + *suggested_arg + "'";
        if (suggest_escape)
          body += "\n  tip: to pass '" + shown + "' as a value, use '-- " + shown + "'";
        for (const auto& t : tips) body += "\n  tip: " + t;
      } else {
        if (suggest_escape)
          tips.insert(tips.begin(), "to pass '" + shown + "' as a value, use '-- " + shown + "'");
        all_tips = tips;
      }
      return error_text(body, all_tips, usage(v_, explicit_used()));
    }

    ParseStop match_arg_error(const std::string& word, bool trailing) {
      std::string shown = lossy(word);
      bool looks_flag = word.size() > 1 && word[0] == '-';
      if (trailing && v_.possible_sub(word)) {
        return error_text(
            "unexpected argument '" + shown + "' found",
            {"subcommand '" + shown + "' exists; to use it, remove the '--' before it"}, usage(v_));
      }
      bool suggest_escape = !trailing && v_.has_positionals() && looks_flag;
      if (!v_.subs.empty() && !trailing) {
        auto cands = did_you_mean(shown, v_.visible_sub_names());
        if (!cands.empty()) {
          std::string body =
              "unrecognized subcommand '" + shown + "'\n\n  tip: " + similar("subcommand", cands);
          if (suggest_escape) {
            body += "\n  tip: to pass '" + shown + "' as a value, use '" + v_.bin_name + " -- " +
                    shown + "'";
          }
          return error_text(body, {}, usage(v_));
        }
        if (!v_.has_positionals()) {
          return error_text("unrecognized subcommand '" + shown + "'", {}, usage(v_));
        }
      }
      std::vector<std::string> tips;
      if (suggest_escape)
        tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
      return error_text("unexpected argument '" + shown + "' found", tips, usage(v_));
    }

    std::expected<Matches, ParseStop> help_subcommand(std::span<const std::string> words,
                                                      std::size_t cursor) {
      std::deque<View> chain;
      chain.push_back(v_);
      for (std::size_t k = cursor; k < words.size(); ++k) {
        const View& cur = chain.back();
        const Command* c = cur.find_sub(words[k]);
        if (!c) {
          return std::unexpected(
              error_text("unrecognized subcommand '" + lossy(words[k]) + "'", {}, usage(cur)));
        }
        chain.push_back(make_view(*c, &cur));
      }
      return std::unexpected(ParseStop{ParseStop::Kind::Help, help(chain.back(), env_), 0});
    }

    Status add_env() {
      for (const Arg* a : v_.args) {
        if (!a->env_ || m_.contains(a->id_)) continue;
        auto val = env_(*a->env_);
        if (!val) continue;
        if (auto r = react(*a, {*val}, ValueSource::EnvVariable); !r) return r;
      }
      return {};
    }

    Status add_defaults() {
      for (const Arg* a : v_.args) {
        if (m_.contains(a->id_)) continue;
        if (a->effective_action() == ArgAction::SetTrue) {
          if (auto r = react(*a, {"false"}, ValueSource::DefaultValue); !r) return r;
        } else if (!a->defaults_.empty()) {
          if (auto r = react(*a, a->defaults_, ValueSource::DefaultValue); !r) return r;
        }
      }
      return {};
    }

    bool given(std::string_view id) const {
      auto s = m_.source(id);
      return s && *s == ValueSource::CommandLine;
    }

    std::vector<std::string> conflicts_of(const Arg& a) const {
      std::vector<std::string> out = a.conflicts_;
      for (const Arg* o : v_.args) {
        if (std::find(o->conflicts_.begin(), o->conflicts_.end(), a.id_) != o->conflicts_.end()) {
          push_unique(out, o->id_);
        }
      }
      return out;
    }

    Status validate() {
      bool has_sub = m_.subcommand_name() != nullptr;
      const Command& c = *v_.cmd;
      if (!has_sub && c.arg_required_else_help_) {
        bool any = false;
        for (const auto& id : m_.order) any |= given(id);
        if (!any) {
          return std::unexpected(ParseStop{ParseStop::Kind::HelpOnMissing, help(v_, env_), 2});
        }
      }
      if (!has_sub && c.subcommand_required_) {
        std::vector<std::string> names;
        for (const Command* s : v_.subs) {
          if (!s->hide_) names.push_back(s->name_);
        }
        std::string body = "'" + v_.bin_name + "' requires a subcommand but one was not provided";
        if (!names.empty()) body += "\n  [subcommands: " + join(names, ", ") + "]";
        return std::unexpected(error_text(body, {}, usage(v_)));
      }
      // Conflicts, counting only what the command line gave.
      for (const auto& id : m_.order) {
        if (!given(id)) continue;
        const Arg* a = v_.find(id);
        if (!a) continue;
        std::vector<std::string> hits;
        for (const auto& o : conflicts_of(*a)) {
          if (given(o)) hits.push_back(o);
        }
        if (hits.empty()) continue;
        std::vector<std::string> shown;
        for (const auto& h : hits) shown.push_back(v_.find(h)->display());
        std::string body = "the argument '" + a->display() + "' cannot be used with";
        if (shown.size() == 1) {
          body += " '" + shown[0] + "'";
        } else {
          body += ":";
          for (const auto& s : shown) body += "\n  " + s;
        }
        std::vector<std::string> used;
        for (const auto& u : explicit_used()) {
          if (std::find(hits.begin(), hits.end(), u) == hits.end()) used.push_back(u);
        }
        std::vector<std::string> req;
        for (const auto& u : used) {
          for (const auto& r : v_.find(u)->requires_) {
            if (std::find(used.begin(), used.end(), r) == used.end() &&
                std::find(hits.begin(), hits.end(), r) == hits.end()) {
              req.push_back(r);
            }
          }
        }
        for (const auto& u : used) req.push_back(u);
        return std::unexpected(error_text(body, {}, usage(v_, req)));
      }
      // Required arguments, plus what explicitly given arguments require.
      std::vector<std::string> required = required_graph(v_);
      for (const auto& id : m_.order) {
        if (!given(id)) continue;
        for (const auto& r : unroll_requires(v_, id)) push_unique(required, r);
      }
      std::vector<std::string> missing;
      std::size_t highest = 0;
      for (const auto& id : required) {
        if (explicit_in(&m_, id)) continue;
        const Arg* a = v_.find(id);
        if (!a) continue;
        bool excused = false;
        for (const auto& o : conflicts_of(*a)) excused |= given(o);
        if (excused) continue;
        missing.push_back(id);
        highest = std::max(highest, a->index_);
      }
      for (const Arg* p : v_.positionals()) {
        if (p->index_ < highest && !explicit_in(&m_, p->id_)) push_unique(missing, p->id_);
      }
      if (!missing.empty()) {
        auto list = required_usage_from(v_, required, missing, &m_, false);
        std::string body = "the following required arguments were not provided:";
        for (const auto& s : list) body += "\n  " + s;
        std::vector<std::string> used = explicit_used();
        for (const auto& id : missing) used.push_back(id);
        return std::unexpected(error_text(body, {}, usage(v_, used, required)));
      }
      return {};
    }
  };
};

std::expected<Matches, ParseStop> parse(const Command& root, std::span<const std::string> words,
                                        const EnvLookup& getenv) {
  EnvLookup env = getenv ? getenv : [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  Internals::View v = Internals::make_view(root, nullptr);
  Internals::Parser p(v, env);
  return p.run(words, 0);
}

ParseStop usage_error(const Command& cmd, std::string_view message) {
  Internals::View v = Internals::make_view(cmd, nullptr);
  return Internals::error_text(std::string(message), {}, Internals::usage(v));
}

std::string render_help(const Command& cmd, const std::vector<std::string>& path,
                        const EnvLookup& getenv) {
  EnvLookup env = getenv ? getenv : [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  Internals::View v = Internals::make_view(cmd, nullptr);
  if (!path.empty()) {
    v.bin_name = join(path, " ") + " " + cmd.name();
    v.usage_name = v.bin_name;
  }
  return Internals::help(v, env);
}

void exit_with(const ParseStop& stop) {
  std::FILE* out = stop.use_stderr() ? stderr : stdout;
  std::fwrite(stop.text.data(), 1, stop.text.size(), out);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(stop.status);
}

}  // namespace qm::support::args
