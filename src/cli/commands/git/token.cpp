/*
 * Mints a Git credential and prints it as JSON or as labelled text. read_token turns the matches
 * into TokenOptions; run_token starts a session, asks for the credential through the session's
 * client and prints the result. When the credential covers one repository pattern rather than "*",
 * a second block with the remote URL follows the first.
 */
#include "cli/commands/git/token.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "sdk/artifact_storage/credentials.hpp"
#include "support/env.hpp"
#include "support/term/style.hpp"
#include "support/text/text.hpp"

namespace qm::cli::git {

using namespace grammar;

Command token_command() {
  return leaf("token", "Mint a short-lived Git credential for this project", "Token",
              {option("repo", "repo",
                      "Limit the credential to one repository and grant only "
                      "Git read/write scopes"),
               json_flag()});
}

std::expected<TokenOptions, std::string> read_token(Matches& matches) {
  Reader r(matches);
  TokenOptions v{.repo = r.optional("repo"), .json = r.flag("json")};
  return r.finish(std::move(v));
}

Outcome run_token(CliContext& context, const TokenOptions& options, const Io& io) {
  // The repository is named to the session only when one was given, so the empty optional is never
  // dereferenced.
  auto s = options.repo ? start_git_session(context, {{"repo", *options.repo}})
                        : start_git_session(context, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto credential = sdk::mint_git_credential(s->client, options.repo);
  if (!credential) return std::unexpected(CliError(std::move(credential.error())));
  // JSON leaves here, before any label, colour or terminal escaping is applied.
  if (options.json) return print_json(io, support::to_ordered_json(*credential));

  const bool color = support::colors_enabled(io.stdout_terminal, context.env);
  // The values are the service's: each stays one field of its line, and the text goes out
  // escaped for a terminal before the colours are put in.
  const auto shown = [&](std::string_view value) {
    return support::for_terminal(support::escape_field(value), io.stdout_terminal);
  };
  auto label = [&](std::string_view name, std::string_view value) {
    return fmt::format("{} {}\n", support::paint(fmt::format("{}:", name), support::kDim, color),
                       shown(value));
  };
  std::string scopes;
  // The separator goes in front of every scope after the first: "a" and "b" give "a, b", and no
  // scopes give an empty field.
  for (const auto& scope : credential->scopes) scopes += (scopes.empty() ? "" : ", ") + scope;
  // The password line is put together by hand because label leaves its value unpainted. The token
  // passes through shown before paint, so the colour codes themselves are not escaped.
  std::string text =
      label("project", s->project) + label("repo", credential->repoPattern) +
      label("username", credential->gitUsername) +
      fmt::format("{} {}\n", support::paint("password:", support::kDim, color),
                  support::paint(shown(credential->token), support::kYellow, color)) +
      label("expires", credential->expiresAt) + label("scopes", scopes);
  if (auto printed = io.print(text); !printed) return printed;
  // "*" names no single repository, so there is no one URL to build. The credential has already
  // been printed.
  if (credential->repoPattern == "*") return {};

  auto url = sdk::git_remote_url(s->client, s->project, credential->repoPattern);
  return io.print(fmt::format(
      "\n{}\n  {}\n\n{}\n  {} {}\n  {} the token above\n",
      support::paint("Remote URL", support::kBoldGreen, color),
      support::paint(url, support::kCyan, color),
      support::paint("Use this credential with Git or SDK clients", support::kBoldGreen, color),
      support::paint("username:", support::kDim, color), shown(credential->gitUsername),
      support::paint("password:", support::kDim, color)));
}
}  // namespace qm::cli::git
