// The parser: walks the words of a command line against a command tree.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "support/args/internal.hpp"
#include "support/env.hpp"
#include "support/term/terminal.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::args {

using namespace internal;

// Reads the words of one command level from left to right and gathers them into a Matches. An
// argument still collecting words waits in `pending_`; resolve_pending hands it to react, which
// checks, converts and stores it. A subcommand word ends the loop, and a new Parser with a child
// view takes over at the same cursor. Once the words are used up, environment values, then
// defaults, fill what is still absent, and validate judges the result. Errors, help and version
// all travel back as the unexpected ParseStop, ending every level above as well.
class Internals::Parser {
 public:
  // Keeps references only, so the view and the lookup must outlive the parser.
  Parser(const View& v, const EnvLookup& env) : v_(v), env_(env) {}

  std::expected<Matches, ParseStop> run(std::span<const std::string> words, std::size_t cursor) {
    // Done: the next word may start anything. Opt: an option is waiting for values. Pos: a
    // positional that takes several values is collecting. A single-valued positional also leaves
    // its word in `pending_` but goes back to Done.
    enum class State { Done, Opt, Pos };
    State state = State::Done;
    // Counts from 1 like Arg::index_. Only single-valued positionals advance it, so a repeating
    // one keeps receiving the later plain words.
    std::size_t pos_counter = 1;
    bool trailing = false;
    const Command* sub = nullptr;

    while (cursor < words.size()) {
      const std::string& word = words[cursor++];
      bool hyphen_ok = state != State::Done && pending_ && pending_->arg->allow_hyphen_values_;
      if (!trailing) {
        // Subcommand names are looked up only between arguments. In "--out build" the second word
        // is the option's value, and inside a repeating positional it is one more value.
        if (state == State::Done) {
          if (const Command* c = v_.possible_sub(word)) {
            // Compared by address, so a program's own command named "help" is not mistaken for the
            // built-in one.
            if (c == &help_command()) return help_subcommand(words, cursor);
            sub = c;
            break;
          }
        }
        if (word == "--") {
          // With hyphen values allowed, an open argument swallows even "--" as a value.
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
          // A lone "-" does not get here; it is an ordinary value.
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
          // With num_args(1, 2), "--pair a b c" closes after b, and c becomes a positional. With
          // fewer words the option stays open until another option, "--" or the end of the line.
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
        // A bad value given earlier on the line is reported before the surplus word.
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        return std::unexpected(match_arg_error(word, trailing));
      }
      // From the next word on, switches, "--" and subcommand names are all plain values.
      if (p->trailing_var_arg_) trailing = true;
      bool multiple = p->effective_action() == ArgAction::Append || p->max_values() > 1;
      // A repeating positional that is already open keeps adding to the same entry. In the other
      // cases the previous argument must be stored first, or the assignment would drop its words.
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
      if (!cm) {
        // Help and version still win, but a bad environment value of this level is reported
        // whatever the command below it, also before a bare group's help or a word it lacks.
        const auto kind = cm.error().kind;
        if (kind == ParseStop::Kind::Help || kind == ParseStop::Kind::Version) return cm;
        // The open argument must be stored before the environment is read, since add_env skips
        // just what is already in `m_`.
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        if (auto r = add_env(); !r) return std::unexpected(r.error());
        return cm;
      }
      // Values of global arguments given below belong to the level that declares them.
      for (const Arg* g : v_.globals) {
        // In "qm run --verbose", with verbose global on qm, the child holds the value and this
        // level does not, so the entry is copied up. The list includes globals from further up, so
        // a value climbs one level with each return. A value given at this level is kept.
        if (explicit_in(&*cm, g->id_) && !explicit_in(&m_, g->id_)) {
          if (!m_.contains(g->id_)) m_.order.push_back(g->id_);
          // Copies the source too, so validate here counts the argument as given on the command
          // line, and add_env and add_defaults leave it alone.
          m_.entry(g->id_) = cm->all().find(g->id_)->second;
        }
      }
      // Moves the child's matches away, so it has to follow the loop above that reads them. It has
      // to precede validate, which asks whether there is a subcommand.
      m_.set_subcommand(sub->name_, std::move(*cm));
    }
    if (state == State::Opt && pending_ && pending_->raw.empty() &&
        pending_->arg->min_values() > 0) {
      return std::unexpected(empty_value_error(v_, *pending_->arg));
    }
    // The order sets the precedence: command line, then environment, then defaults, as each later
    // step skips ids already present. Validation comes last and tells them apart by source.
    if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
    if (auto r = add_env(); !r) return std::unexpected(r.error());
    if (auto r = add_defaults(); !r) return std::unexpected(r.error());
    if (auto r = validate(); !r) return std::unexpected(r.error());
    // The matches are moved out, so a Parser is good for one run.
    return std::move(m_);
  }

 private:
  // Opt: the option still needs words. Done: the word is fully used. Value: the word is no switch
  // after all, and the caller treats it as a value.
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
    // Emptied before react, so nothing stays open if react fails.
    pending_.reset();
    return react(*p.arg, p.raw, ValueSource::CommandLine);
  }

  Status react(const Arg& a, std::vector<std::string> raw, ValueSource source) {
    // Tests for no words at all. "--name=" passes one empty string and gets through to the value
    // parser.
    if (source == ValueSource::CommandLine && a.takes_value() && a.min_values() > 0 &&
        raw.empty()) {
      return std::unexpected(empty_value_error(v_, a));
    }
    auto action = a.effective_action();
    // Switches are stored as text and converted like other values, so the default "false" and an
    // environment text take the same path.
    if (action == ArgAction::SetTrue && raw.empty()) raw = {"true"};
    // Must be read before entry(), or the id could no longer be told from a new one.
    bool present = m_.contains(a.id_);
    // Set and SetTrue refuse a second use; Append goes on and adds to the same entry, so "-f a -f
    // b" yields both. The environment and the defaults skip ids that are present, so this concerns
    // repeats on the command line.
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
      // Values and raw texts are pushed in pairs, so the same index in both lists means the same
      // word. The raw text is moved only after it was parsed.
      e.values.push_back(std::move(*parsed));
      e.raw.push_back(std::move(r));
    }
    return {};
  }

  std::expected<LongResult, ParseStop> parse_long(const std::string& word, std::size_t pos_counter,
                                                  std::span<const std::string> words,
                                                  std::size_t cursor, bool trailing) {
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> attached;
    std::string name(body);
    // Splits at the first "=": "--set=a=b" gives the name "set" and the value "a=b". "--set="
    // gives an empty value, which is not the same as none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      attached = std::string(body.substr(eq + 1));
    }
    const Arg* a = v_.find_long(name);
    if (!a) {
      const Arg* p = v_.positional(pos_counter);
      // The next positional takes hyphen values, so the whole word, "=" included, goes to it.
      if (p && p->allow_hyphen_values_) return LongResult::Value;
      // Drops an option still waiting for its value, so the unknown name is what gets reported.
      pending_.reset();
      return std::unexpected(unknown_long(name, words, cursor, trailing));
    }
    if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
    // Checked before the attached value, so "--help=x" still prints help.
    if (auto s = special(*a)) return std::unexpected(*s);
    if (!a->takes_value()) {
      if (attached) {
        return std::unexpected(error_text("unexpected value '" + utf8_lossy_per_byte(*attached) +
                                              "' for '" + a->display() +
                                              "' found; no more were expected",
                                          {}, usage(v_)));
      }
      if (auto r = react(*a, {}, ValueSource::CommandLine); !r) return std::unexpected(r.error());
      return LongResult::Done;
    }
    if (attached) {
      if (auto r = react(*a, {*attached}, ValueSource::CommandLine); !r) {
        return std::unexpected(r.error());
      }
      // An attached value closes the argument even when its max is higher; following words are not
      // added to it.
      return LongResult::Done;
    }
    pending_ = Pending{a, {}};
    return LongResult::Opt;
  }

  // Reads a cluster letter by letter: in "-vofile", v is a switch and o takes "file". Switches
  // before a failing letter have already been stored, which does no harm as the error ends the
  // parse.
  std::expected<LongResult, ParseStop> parse_short(const std::string& word, bool in_value,
                                                   std::size_t pos_counter, bool trailing) {
    if (in_value && pending_) {
      const Arg* cur = pending_->arg;
      if (cur->allow_hyphen_values_ || (cur->allow_negative_numbers_ && is_negative_number(word))) {
        return LongResult::Value;
      }
    }
    const Arg* p = v_.positional(pos_counter);
    if (p && p->allow_negative_numbers_ && is_negative_number(word)) return LongResult::Value;
    if (p && p->allow_hyphen_values_) {
      // One unknown letter makes the whole word a value; a word made up of known letters is still
      // read as switches.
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
        // That option takes the word as its value only when joined to it by "=": after "--"
        // the word would be a positional value instead.
        const Arg* waiting = in_value && pending_ && pending_->raw.empty() &&
                                     pending_->arg->takes_value() && !pending_->arg->is_positional()
                                 ? pending_->arg
                                 : nullptr;
        // `waiting` points to the argument in the grammar, not into `pending_`, so it stays valid
        // after this.
        pending_.reset();
        // Letters are matched byte by byte, so a multi-byte character is cut here and needs the
        // lossy conversion to be printable.
        std::string shown = "-" + utf8_lossy_per_byte(std::string_view(word).substr(i, 1));
        std::vector<std::string> tips;
        // For "--out -x" with x unknown, the tip reads: use '--out=-x'.
        if (waiting) {
          const std::string value = utf8_lossy_per_byte(word);
          const std::string option =
              waiting->long_ ? "--" + *waiting->long_ : std::string("-") + *waiting->short_;
          tips.push_back("to pass '" + value + "' as a value, use '" + option + "=" + value + "'");
        } else if (!trailing && v_.has_positionals()) {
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
      // Tells "-o=", an empty value, from "-o", whose value is the next word. A single "=" is
      // removed, so "-o==x" gives "=x".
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
    // The text is made from this level's view, so "qm run --help" describes run. In "-vh" the v is
    // handled first and then help ends the parse.
    if (a.effective_action() == ArgAction::Help) {
      return ParseStop{ParseStop::Kind::Help, help(v_, env_), 0};
    }
    if (a.effective_action() == ArgAction::Version) {
      const Command& c = *v_.cmd;
      return ParseStop{ParseStop::Kind::Version, c.name_ + " " + c.version_.value_or("") + "\n", 0};
    }
    return std::nullopt;
  }

  std::vector<std::string> explicit_used() const {
    std::vector<std::string> used;
    // Keeps the order of first use; hidden arguments are left out so that messages do not reveal
    // them.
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
      for (const Command* c : v_.built_subs()) {
        std::vector<std::string> sl;
        for (const auto& a : c->args_) {
          if (a.long_ && !a.hide_) sl.push_back(*a.long_);
        }
        auto sc = did_you_mean(name, sl);
        if (sc.empty()) continue;
        // Only words after the unknown option count. If several subcommands have a similar option,
        // the one named first on the line wins: "--jobz build" can give the tip "'build --jobs'
        // exists".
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
    // The "--" tip needs a positional to receive the word and makes no sense once "--" was given.
    // A similar option suppresses it, unless some positional collects trailing words.
    bool suggest_escape = (!suggested_arg || has_trailing_pos) && !trailing && v_.has_positionals();
    std::string shown = "--" + utf8_lossy_per_byte(name);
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
    std::string shown = utf8_lossy_per_byte(word);
    bool looks_flag = word.size() > 1 && word[0] == '-';
    // After "--" a subcommand name is just a value, so the tip is to drop the "--".
    if (trailing && v_.possible_sub(word)) {
      return error_text("unexpected argument '" + shown + "' found",
                        {"subcommand '" + shown + "' exists; to use it, remove the '--' before it"},
                        usage(v_));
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
      // Without positionals a stray word can only have been meant as a subcommand. With them, the
      // general message below is used.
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
    // Adding to the end of a deque leaves references to its elements valid, so `cur` holds while
    // its child is appended.
    std::deque<View> chain;
    chain.push_back(v_);
    for (std::size_t k = cursor; k < words.size(); ++k) {
      const View& cur = chain.back();
      const Command* c = cur.find_sub(words[k]);
      if (!c) {
        return std::unexpected(error_text(
            "unrecognized subcommand '" + utf8_lossy_per_byte(words[k]) + "'", {}, usage(cur)));
      }
      chain.push_back(make_view(*c, &cur));
    }
    // "help remote add" builds the views for this level, remote and add, and prints the last. With
    // no words after it, help describes this level.
    return std::unexpected(ParseStop{ParseStop::Kind::Help, help(chain.back(), env_), 0});
  }

  Status add_env() {
    for (const Arg* a : v_.args) {
      if (!a->env_ || m_.contains(a->id_)) continue;
      auto val = env_(*a->env_);
      if (!val) continue;
      // The whole text is one value, without splitting. One that does not parse ends the run like
      // a bad word on the command line.
      if (auto r = react(*a, {*val}, ValueSource::EnvVariable); !r) return r;
    }
    return {};
  }

  Status add_defaults() {
    for (const Arg* a : v_.args) {
      if (m_.contains(a->id_)) continue;
      // A switch gets "false" without a look at its defaults_, so it has a value after each
      // successful parse.
      if (a->effective_action() == ArgAction::SetTrue) {
        if (auto r = react(*a, {"false"}, ValueSource::DefaultValue); !r) return r;
      } else if (!a->defaults_.empty()) {
        if (auto r = react(*a, a->defaults_, ValueSource::DefaultValue); !r) return r;
      }
    }
    return {};
  }

  // Stricter than contains(): environment values and defaults do not count.
  bool given(std::string_view id) const {
    auto s = m_.source(id);
    return s && *s == ValueSource::CommandLine;
  }

  // Works in both directions: if a names b as a conflict, asking for b also yields a, so declaring
  // it on one side is enough.
  std::vector<std::string> conflicts_of(const Arg& a) const {
    std::vector<std::string> out = a.conflicts_;
    for (const Arg* o : v_.args) {
      if (std::find(o->conflicts_.begin(), o->conflicts_.end(), a.id_) != o->conflicts_.end()) {
        push_unique(out, o->id_);
      }
    }
    return out;
  }

  // The first failed check decides the message: bare call, missing subcommand, conflicts, then
  // required arguments. The first two are skipped when a subcommand was matched.
  Status validate() {
    bool has_sub = m_.subcommand_name() != nullptr;
    const Command& c = *v_.cmd;
    if (!has_sub && c.arg_required_else_help_) {
      bool any = false;
      // A call that got its values from the environment or defaults alone still counts as bare and
      // shows the help, with status 2.
      for (const auto& id : m_.order) any |= given(id);
      if (!any) {
        return std::unexpected(ParseStop{ParseStop::Kind::HelpOnMissing, help(v_, env_), 2});
      }
    }
    if (!has_sub && c.subcommand_required_) {
      std::vector<std::string> names;
      for (const Command* s : v_.built_subs()) {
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
      // The usage line leaves out the conflicting arguments, so it shows a combination that can
      // work. What the remaining ones require is listed ahead of them.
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
    // Requirements follow only from arguments on the command line; one filled from the environment
    // or a default brings none along.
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
      // A required argument is excused when something it conflicts with was given, as the two
      // could not be used together.
      for (const auto& o : conflicts_of(*a)) excused |= given(o);
      if (excused) continue;
      missing.push_back(id);
      highest = std::max(highest, a->index_);
    }
    // A position is reached by filling the ones before it. If the third positional is missing, the
    // first and second are listed too unless they were given.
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

std::expected<Matches, ParseStop> parse(const Command& root, std::span<const std::string> words,
                                        const EnvLookup& getenv) {
  // An empty function object means the process environment. This local copy and the view below
  // live until run returns, as the parser only refers to them. Reading starts at index 0, so
  // `words` must not include the program name.
  EnvLookup env = getenv ? getenv : EnvLookup(support::process_env);
  Internals::View v = Internals::make_view(root, nullptr);
  Internals::Parser p(v, env);
  return p.run(words, 0);
}

// Does not return. std::exit does not unwind the stack, so destructors of the callers' local
// objects do not run.
void exit_with(const ParseStop& stop) {
  if (stop.use_stderr()) {
    // A usage error is the run's last words: a pipe or a file gets all of it, a terminal that
    // takes nothing (stopped, or full and never read) does not hold the end back.
    support::stderr_finish(stop.text);
  } else {
    std::fwrite(stop.text.data(), 1, stop.text.size(), stdout);
  }
  // Done on both paths, so output the program buffered earlier also gets out after an error.
  std::fflush(stdout);
  std::exit(stop.status);
}

}  // namespace qm::support::args
