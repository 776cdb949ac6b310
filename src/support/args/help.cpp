// Texts: usage lines, usage errors and help pages.

#include <algorithm>
#include <map>

#include "support/args/internal.hpp"
#include "support/env.hpp"
#include "support/text/ascii.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::args {

using namespace internal;

// ---------------------------------------------------------------------------------------
// Usage lines

std::vector<std::string> Internals::required_graph(const View& v) {
  // Ids come out in view order, and that includes inherited globals, since `v.args` already holds
  // them.
  std::vector<std::string> out;
  for (const Arg* a : v.args) {
    if (a->required_) out.push_back(a->id_);
  }
  return out;
}

// Collects what `id` requires, directly or through other arguments, with a stack of ids still to
// expand. `out` doubles as the visited list, and `id` itself is kept out, so circular requirements
// end: if a requires b and b requires a, unrolling a gives just b. An id the view does not know
// stays in the result without being expanded; callers drop it when their own `find` returns null.
std::vector<std::string> Internals::unroll_requires(const View& v, const std::string& id) {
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

// A value from the environment counts as given, a default does not. With no matches to consult
// nothing counts as given, so callers may pass null to skip this filter.
bool Internals::explicit_in(const Matches* m, std::string_view id) {
  if (!m) return false;
  auto s = m->source(id);
  return s && *s != ValueSource::DefaultValue;
}

std::vector<std::string> Internals::required_usage_from(const View& v,
                                                        const std::vector<std::string>& required,
                                                        const std::vector<std::string>& incls,
                                                        const Matches* m, bool use_graph) {
  // `use_graph` matters only when `required` is empty; a non-empty list is used as it stands.
  std::vector<std::string> req = use_graph && required.empty() ? required_graph(v) : required;
  std::vector<std::string> unrolled;
  for (const auto& r : req) {
    for (const auto& x : unroll_requires(v, r)) unrolled.push_back(x);
    unrolled.push_back(r);
  }
  std::vector<std::string> opts;
  // Keyed by positional number, so the map both sorts positionals and collapses repeats, whatever
  // order the ids arrive in.
  std::map<std::size_t, std::string> pos;
  auto visit = [&](const std::string& id) {
    const Arg* a = v.find(id);
    // The same test runs for `incls`, so an included argument that was already given explicitly is
    // dropped too.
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

// Tells whether "[OPTIONS]" would stand for anything. Required options are passed over because the
// usage line spells them out one by one, and hidden ones because the tag would hint at something
// help does not list. A command whose options are just --help and --version gets no tag.
bool Internals::needs_options_tag(const View& v) {
  for (const Arg* a : v.args) {
    if (a->is_positional()) continue;
    if (a->long_ && (*a->long_ == "help" || *a->long_ == "version")) continue;
    if (a->hide_ || a->required_) continue;
    return true;
  }
  return false;
}

// Builds the pieces after the command name: options in the order met, then positionals by number.
// Unlike `required_usage_from` it looks at no matches, so arguments already given on the command
// line are still listed.
std::vector<std::string> Internals::usage_args(const View& v,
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
  // Positionals not pulled in above are added in their optional form. The `contains` test keeps
  // the required form where one is already set. A hidden positional is skipped here, yet still
  // shows if it is required or in `incls`.
  for (const Arg* p : v.positionals()) {
    if (p->hide_) continue;
    if (!pos.contains(p->index_)) pos[p->index_] = p->stylized(false);
  }
  for (auto& [_, s] : pos) opts.push_back(s);
  return opts;
}

std::string Internals::usage(const View& v, const std::vector<std::string>& used,
                             const std::optional<std::vector<std::string>>& required) {
  // An absent `required` means "work it out from the command", while a present but empty list
  // means that nothing is required, so the two must not be merged.
  std::vector<std::string> req = required ? *required : required_graph(v);
  std::string out = v.usage_name;
  if (used.empty() && needs_options_tag(v)) out += " [OPTIONS]";
  for (const auto& s : usage_args(v, req, used)) out += " " + s;
  // The short form, with `used` filled, drops "[OPTIONS]" and an optional "[COMMAND]" and keeps a
  // mandatory "<COMMAND>". Only the full form asks for visible subcommands, a question that builds
  // the grammar of every subcommand.
  if (used.empty()) {
    if (v.has_visible_subs()) out += v.cmd->subcommand_required_ ? " <COMMAND>" : " [COMMAND]";
  } else if (v.cmd->subcommand_required_) {
    out += " <COMMAND>";
  }
  return "Usage: " + out;
}

// ---------------------------------------------------------------------------------------
// Error texts

ParseStop Internals::usage_stop(std::string text) {
  return ParseStop{ParseStop::Kind::UsageError, std::move(text), 2};
}

ParseStop Internals::error_text(const std::string& body, const std::vector<std::string>& tips,
                                const std::optional<std::string>& usage_line) {
  std::string out = "error: " + body;
  if (!tips.empty()) {
    // This line feed and the one that starts each tip together make the blank line after the body:
    // body "x" with tip "y" gives "error: x", an empty line, then "  tip: y". `kTryHelp` brings
    // its own leading blank line and final line feed.
    out += "\n";
    for (const auto& t : tips) out += "\n  tip: " + t;
  }
  if (usage_line) out += "\n\n" + *usage_line;
  out += kTryHelp;
  return usage_stop(std::move(out));
}

std::string Internals::similar(std::string_view what, const std::vector<std::string>& names) {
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

std::string Internals::values_list(const std::vector<std::string>& values) {
  // Returning nothing here lets callers append the result without checking; otherwise the text
  // starts with its own line feed and continues the error body.
  if (values.empty()) return "";
  std::string out = "\n  [possible values: ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    // Values are separated by ", ", so one containing white space is quoted to show where it
    // starts and ends.
    bool space = values[i].find_first_of(" \t\n") != std::string::npos;
    out += space ? "\"" + values[i] + "\"" : values[i];
  }
  return out + "]";
}

ParseStop Internals::value_error(const View& v, const Arg& a, std::string_view raw,
                                 const ValueFailure& f) {
  switch (f.kind) {
    case ValueFailure::Kind::InvalidUtf8:
      return error_text("invalid UTF-8 was detected in one or more arguments", {}, usage(v));
    case ValueFailure::Kind::InvalidValue: {
      const auto& pv = a.effective_parser().possible_values;
      std::string body =
          "invalid value '" + utf8_lossy_per_byte(raw) + "' for '" + a.display() + "'";
      body += values_list(pv);
      std::vector<std::string> tips;
      auto best = did_you_mean(utf8_lossy_per_byte(raw), pv);
      // `did_you_mean` puts the weakest candidate first, so the last one is the closest.
      if (!best.empty()) tips.push_back("a similar value exists: '" + best.back() + "'");
      return error_text(body, tips, usage(v));
    }
    case ValueFailure::Kind::Validation:
      return error_text("invalid value '" + utf8_lossy_per_byte(raw) + "' for '" + a.display() +
                            "': " + f.message,
                        {}, usage(v));
  }
  // Reached only if `kind` holds something other than its three enumerators; it gives every path a
  // return value.
  return usage_stop("error: invalid value\n");
}

ParseStop Internals::empty_value_error(const View& v, const Arg& a) {
  std::string body = "a value is required for '" + a.display() + "' but none was supplied";
  body += values_list(a.effective_parser().possible_values);
  return error_text(body, {}, usage(v));
}

// ---------------------------------------------------------------------------------------
// Help

std::string Internals::spec_vals(const Arg& a, const EnvLookup& env) {
  std::vector<std::string> out;
  if (a.env_) {
    // With the value hidden, the variable is not even looked up. Otherwise an unset variable
    // prints like an empty one, as "[env: NAME=]".
    if (a.hide_env_values_) {
      out.push_back("[env: " + *a.env_ + "]");
    } else {
      auto val = env(*a.env_);
      out.push_back("[env: " + *a.env_ + "=" + utf8_lossy_per_byte(val.value_or("")) + "]");
    }
  }
  if (a.takes_value() && !a.hide_default_value_ && !a.defaults_.empty()) {
    std::vector<std::string> shown;
    for (const auto& d : a.defaults_) {
      // Several defaults are joined by single spaces, so quotes are what keeps "a b" apart from
      // the two defaults a and b.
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

// The first line gets no indent because callers have already moved to the column; only text after
// a line feed is pushed in.
std::string Internals::indent_lines(const std::string& text, std::size_t spaces) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += std::string(spaces, ' ');
  }
  return out;
}

std::string Internals::help_body(const std::string& about, const std::string& spec) {
  std::string h = about;
  if (!spec.empty()) {
    if (!h.empty()) h += " ";
    h += spec;
  }
  return h;
}

std::string Internals::write_args(const std::vector<const Arg*>& args, const EnvLookup& env) {
  // A switch with only a short name, such as "-x", is two cells wide; this starting value covers
  // it, so the loop skips such switches.
  std::size_t longest = 2;
  for (const Arg* a : args) {
    if (a->takes_value() || a->long_ || !a->short_) {
      // The extra 4 is the room for "-o, " or the four blanks that replace it. "--output <OUTPUT>"
      // is 17 cells, so it counts as 21.
      std::size_t w = display_width(a->display()) + (a->is_positional() ? 0 : 4);
      longest = std::max(longest, w);
    }
  }
  // Two cells of indent before the label and two of gap after it. With a longest label of 21, help
  // text starts at column 25.
  std::size_t taken = longest + 4;
  bool next_line = false;
  for (const Arg* a : args) {
    std::size_t hw = display_width(a->help_) + display_width(spec_vals(*a, env));
    // Help moves below the labels when they take over 40 of the 100 columns and some text does not
    // fit beside them: with `taken` at 45, a text wider than 55 does it. One such argument
    // switches the whole list, which keeps it aligned. The first test must stay first, as it stops
    // the unsigned subtraction from wrapping.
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
      // Square brackets mark a value that may be left out, which is the case when the option
      // accepts zero values.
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
        // The fallback of one space keeps label and text apart, and keeps the unsigned subtraction
        // from wrapping, if a label reaches the column.
        line += std::string(col > w ? col - w : 1, ' ');
      }
      line += indent_lines(h, col);
    }
    out += line;
  }
  return out;
}

std::string Internals::write_subcommands(const View& v) {
  std::vector<const Command*> subs;
  // Descriptions, aliases, order and the hidden mark belong to a command's grammar, so each
  // subcommand has to be built before it is filtered or sorted.
  for (const Command* c : v.built_subs()) {
    if (!c->hide_) subs.push_back(c);
  }
  std::stable_sort(subs.begin(), subs.end(), [](const Command* x, const Command* y) {
    // Commands without an explicit order share `kHelpOrder`, so they follow those given a smaller
    // number and sort by name among themselves.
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
      // `longest` covers every listed name, so at least two spaces remain. With "run" and "status"
      // the column is 10, and "  run" is padded with five.
      line += std::string(longest + 4 - display_width(line), ' ');
      line += indent_lines(h, longest + 4);
    }
    out += line;
  }
  return out;
}

// Sort key for options with equal display order. The appended digit places a lower-case letter
// just before its capital: -a gives "a0", -A gives "a1", -b gives "b0". A long-only --all sorts as
// "all", between "a1" and "b0".
std::string Internals::option_key(const Arg& a) {
  if (a.short_) {
    char c = *a.short_;
    bool lower = c >= 'a' && c <= 'z';
    std::string s(1, ascii::lower(c));
    s += lower ? '0' : '1';
    return s;
  }
  if (a.long_) return *a.long_;
  return a.id_;
}

std::string Internals::help(const View& v, const EnvLookup& env) {
  const Command& c = *v.cmd;
  std::string out;
  if (!c.about_.empty()) out += c.about_ + "\n\n";
  out += usage(v) + "\n\n";
  std::vector<const Arg*> pos, opts;
  for (const Arg* a : v.args) {
    // Hidden arguments leave the lists only; the usage line above is built separately and still
    // names a hidden argument that is required.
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
  // Trailing blanks and line feeds were stripped, whichever part came last, so the page ends in
  // exactly one line feed.
  return out + "\n";
}

ParseStop usage_error(const Command& cmd, std::string_view message) {
  // Without a parent view the command is resolved as if it were the root, so the usage line
  // carries no ancestor names.
  Internals::View v = Internals::make_view(cmd, nullptr);
  return Internals::error_text(std::string(message), {}, Internals::usage(v));
}

std::string render_help(const Command& cmd, const std::vector<std::string>& path,
                        const EnvLookup& getenv) {
  // An empty lookup function would throw when called, so the process environment stands in for it.
  EnvLookup env = getenv ? getenv : EnvLookup(support::process_env);
  Internals::View v = Internals::make_view(cmd, nullptr);
  if (!path.empty()) {
    // The view was made without a parent, so its names are replaced here, before `help` reads
    // them: path {"qm", "sbx"} and command "create" give "qm sbx create".
    v.bin_name = join(path, " ") + " " + cmd.name();
    v.usage_name = v.bin_name;
  }
  return Internals::help(v, env);
}

}  // namespace qm::support::args
