#pragma once

// Shared by the parser's own files only: text helpers, and `Internals`, the one friend of
// `Arg` and `Command`, which resolves a command as the parser sees it and renders its
// usage, errors and help.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/args.hpp"

namespace qm::support::args {

namespace internal {

inline constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kTermWidth = 100;
inline constexpr int kHelpOrder = 999;
inline constexpr std::string_view kTryHelp = "\n\nFor more information, try '--help'.\n";

std::size_t display_width(std::string_view s);
// Candidates similar enough to `v`, weakest first (so the best is last).
std::vector<std::string> did_you_mean(std::string_view v, const std::vector<std::string>& all);
std::string upper(std::string_view s);
std::string join(const std::vector<std::string>& v, std::string_view sep);
void push_unique(std::vector<std::string>& v, const std::string& s);
bool is_negative_number(std::string_view word);

}  // namespace internal

struct Internals {
  // ---- the built-in help and version switches and `help` command (model.cpp) ----------

  static const Arg& help_arg();
  static const Arg& version_arg();
  static const Command& help_command();
  // Builds a subcommand given by name only; the second builds every subcommand of `cmd`.
  static void build(const Command& cmd);
  static void build_subcommands(const Command& cmd);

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
    // The subcommands, each built (all of them are needed beyond an exact name).
    const std::vector<const Command*>& built_subs() const {
      for (const Command* c : subs) build(*c);
      return subs;
    }
    // A subcommand by its exact name, without building any other.
    const Command* named_sub(std::string_view w) const {
      for (const Command* c : subs) {
        if (c->name_ == w) return c;
      }
      return nullptr;
    }
    const Command* find_sub(std::string_view w) const {
      if (const Command* c = named_sub(w)) return c;
      for (const Command* c : built_subs()) {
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
      // Names and aliases are unique within a command, so an exact name selects its command
      // whatever else shares the prefix.
      if (const Command* c = named_sub(w)) return c;
      // No command name or alias begins with '-', so an option word needs no grammar built.
      if (w.starts_with('-')) return nullptr;
      if (infer && !w.empty()) {
        const Command* found = nullptr;
        int count = 0;
        for (const Command* c : built_subs()) {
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
      for (const Command* c : built_subs()) {
        if (c->hide_) continue;
        out.push_back(c->name_);
        for (const auto& [al, visible] : c->aliases_) {
          if (visible) out.push_back(al);
        }
      }
      return out;
    }
    bool has_visible_subs() const {
      const auto& all = built_subs();
      return std::any_of(all.begin(), all.end(), [](const Command* c) { return !c->hide_; });
    }
  };

  // Resolves `cmd` below `parent` (null for the root).
  static View make_view(const Command& cmd, const View* parent);

  // ---- usage lines (help.cpp) -------------------------------------------------------

  static std::vector<std::string> required_graph(const View& v);
  static std::vector<std::string> unroll_requires(const View& v, const std::string& id);
  static bool explicit_in(const Matches* m, std::string_view id);

  // Required arguments not yet given, options first, then positionals by number.
  static std::vector<std::string> required_usage_from(const View& v,
                                                      const std::vector<std::string>& required,
                                                      const std::vector<std::string>& incls,
                                                      const Matches* m, bool use_graph);
  static bool needs_options_tag(const View& v);
  static std::vector<std::string> usage_args(const View& v,
                                             const std::vector<std::string>& required,
                                             const std::vector<std::string>& incls);

  // "Usage: ..." for `cmd`; with `used` empty, the full form shown in help.
  static std::string usage(const View& v, const std::vector<std::string>& used = {},
                           const std::optional<std::vector<std::string>>& required = {});

  // ---- error texts (help.cpp) -------------------------------------------------------

  static ParseStop usage_stop(std::string text);
  static ParseStop error_text(const std::string& body, const std::vector<std::string>& tips,
                              const std::optional<std::string>& usage_line);
  static std::string similar(std::string_view what, const std::vector<std::string>& names);
  static std::string values_list(const std::vector<std::string>& values);
  static ParseStop value_error(const View& v, const Arg& a, std::string_view raw,
                               const ValueFailure& f);
  static ParseStop empty_value_error(const View& v, const Arg& a);

  // ---- help (help.cpp) --------------------------------------------------------------

  static std::string spec_vals(const Arg& a, const EnvLookup& env);
  static std::string indent_lines(const std::string& text, std::size_t spaces);
  static std::string help_body(const std::string& about, const std::string& spec);
  static std::string write_args(const std::vector<const Arg*>& args, const EnvLookup& env);
  static std::string write_subcommands(const View& v);
  static std::string option_key(const Arg& a);
  static std::string help(const View& v, const EnvLookup& env);

  // ---- parsing (parse.cpp) ----------------------------------------------------------

  class Parser;
};

}  // namespace qm::support::args
