/*
 * Checks how the words after `qm git` become option records, without running a command. `parse`
 * puts `git` in front and supplies a fixed environment, and `read` goes on to take the record of
 * the expected type out of the result. The tests compare these records for aliases and defaults,
 * then look at the parse stops that stand for usage errors and help. A new subcommand, alias or
 * default usually needs a matching entry here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "cli/commands/git/branch/ls.hpp"
#include "cli/commands/git/branch/rm.hpp"
#include "cli/commands/git/create.hpp"
#include "cli/commands/git/fork.hpp"
#include "cli/commands/git/info.hpp"
#include "cli/commands/git/ls.hpp"
#include "cli/commands/git/op/ls.hpp"
#include "cli/commands/git/push.hpp"
#include "cli/commands/git/ref/ls.hpp"
#include "cli/commands/git/rm.hpp"
#include "cli/commands/git/token.hpp"
#include "cli/grammar.hpp"

namespace qm::cli::git {
namespace {

// The lookup answers only from `env`, so a variable set in the shell that runs the tests cannot
// change a result. It keeps its own copy of the map.
std::expected<Cli, support::args::ParseStop> parse(std::vector<std::string> words,
                                                   std::map<std::string, std::string> env = {}) {
  words.insert(words.begin(), "git");
  return parse_cli_words(words, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
}

// Gives nothing when parsing stops, no command is chosen, or the command holds another record
// type, so a wrong route shows up as a failed comparison. The record is returned by value because
// `options` points into `cli`, which ends with this function.
template <typename Options>
std::optional<Options> read(std::vector<std::string> words,
                            std::map<std::string, std::string> env = {}) {
  auto cli = parse(std::move(words), std::move(env));
  if (!cli || !cli->command) return std::nullopt;
  const auto* options = cli->command->options<Options>();
  if (options == nullptr) return std::nullopt;
  // Checked here so that every successful read also confirms that the command asks for the project
  // guard.
  EXPECT_EQ(cli->command->guard(), Guard::Project);
  return *options;
}

TEST(GitGrammar, AliasesReachTheSameRecord) {
  EXPECT_EQ(read<LsOptions>({"list"}), LsOptions{});
  EXPECT_EQ(read<LsOptions>({"repos", "list", "--json"}), LsOptions{.json = true});
  EXPECT_EQ(read<LsOptions>({"repo", "ls"}), LsOptions{});
  EXPECT_EQ(read<RmOptions>({"delete", "r"}), RmOptions{.repo = "r"});
  EXPECT_EQ(read<InfoOptions>({"status", "r"}), InfoOptions{.repo = "r"});
  EXPECT_EQ(read<BranchLsOptions>({"branches", "list", "r"}), BranchLsOptions{.repo = "r"});
  EXPECT_EQ(read<BranchRmOptions>({"branches", "delete", "r", "b"}),
            (BranchRmOptions{.repo = "r", .branch = "b"}));
  EXPECT_EQ(read<RefsOptions>({"refs", "r", "--json"}),
            read<RefsOptions>({"ref", "ls", "r", "--json"}));
  EXPECT_EQ(read<OpsOptions>({"ops", "r", "--git-token", "x"}),
            read<OpsOptions>({"op", "ls", "r", "--git-token", "x"}));
  // The new repo comes first and the one it is forked from second.
  EXPECT_EQ(read<ForkOptions>({"repo", "fork", "new", "base"}),
            (ForkOptions{.repo = "new", .base_repo = "base"}));
  EXPECT_EQ(
      read<CreateOptions>({"repo", "create", "dev repo", "--default-branch", "trunk", "--json"}),
      (CreateOptions{.repo = "dev repo", .default_branch = "trunk", .json = true}));
  // An empty name reaches the handler, which refuses it.
  EXPECT_EQ(read<RmOptions>({"rm", ""}), RmOptions{.repo = ""});
}

TEST(GitGrammar, DefaultsAndAbsentValues) {
  EXPECT_EQ(
      read<PushOptions>({"push", "--repo", "r", "f", "d"}),
      (PushOptions{.repo = "r", .branch = "main", .message = "qm push", .paths = {"f", "d"}}));
  EXPECT_EQ(read<PushOptions>({"push", "--repo", "r", "-m", "msg", "--expect-oid", "abc",
                               "--branch", "dev", "--json", "x"}),
            (PushOptions{.repo = "r",
                         .branch = "dev",
                         .message = "msg",
                         .expect_oid = "abc",
                         .paths = {"x"},
                         .json = true}));
  EXPECT_EQ(read<CreateOptions>({"create", "r"}),
            (CreateOptions{.repo = "r", .default_branch = "main"}));
  EXPECT_EQ(read<TokenOptions>({"token"}), TokenOptions{});
  // A missing `--repo` and an empty one must stay distinct: the first leaves the optional unset,
  // the second holds an empty string.
  EXPECT_FALSE(read<TokenOptions>({"token"})->repo.has_value());
  EXPECT_EQ(read<TokenOptions>({"token", "--repo", ""})->repo, std::optional<std::string>(""));
  // The token comes from the environment when the flag is absent, while the user name falls back
  // to `t`. With neither flag nor variable the same words are refused, as `UsageErrors` shows.
  EXPECT_EQ(read<OpsOptions>({"op", "ls", "r"}, {{"QUILLMARSH_GIT_TOKEN", "envtok"}}),
            (OpsOptions{.repo = "r", .git_username = "t", .git_token = "envtok"}));
}

TEST(GitGrammar, UsageErrors) {
  // `list` is an alias for repos and branches but not under `ref` or `op`; the `op list` entry
  // carries a token so that the alias alone is at fault. The others lack a subcommand, a path,
  // `--repo`, a base repo or a token, or give `rm` too few or too many names.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"branch"},
      {"ref"},
      {"op"},
      {"repo"},
      {"ref", "list", "r"},
      {"op", "list", "r", "--git-token", "x"},
      {"push", "--repo", "r"},
      {"push", "f"},
      {"fork", "new"},
      {"op", "ls", "r"},
      {"rm"},
      {"rm", "a", "b"},
  };
  for (const auto& words : refused) {
    auto cli = parse(words);
    ASSERT_FALSE(cli.has_value()) << (words.empty() ? "" : words[0]);
  }
}

TEST(GitGrammar, HelpListsTheVisibleSubcommandsInOrder) {
  // Help also arrives as a parse stop, on the error side, with its text ready to print.
  auto stop = parse({"--help"});
  ASSERT_FALSE(stop.has_value());
  const std::string& help = stop.error().text;
  std::size_t at = 0;
  for (std::string_view name : {"clone", "create", "push", "ls", "rm", "fork", "archive", "restore",
                                "token", "url", "info", "branch", "ref", "op"}) {
    // Searching from the previous match enforces the order, not just the presence. The spaces on
    // both sides keep `ref` from matching `refs`.
    auto found = help.find(fmt::format("  {} ", name), at);
    ASSERT_NE(found, std::string::npos) << name << " in\n" << help;
    at = found;
  }
  // These spellings still parse, as the alias test shows, but must not be listed.
  for (std::string_view hidden :
       {"  repo ", "  refs ", "  ops ", "  list", "  delete", "  status", "  repos", "  branches"})
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  auto bare = parse({});
  ASSERT_FALSE(bare.has_value());
  // A bare `git` stops with a kind of its own, which lets a caller tell it from a help request.
  EXPECT_EQ(bare.error().kind, support::args::ParseStop::Kind::HelpOnMissing);
}

}  // namespace
}  // namespace qm::cli::git
