/*
 * Lists the project's secrets as a table of names and creation times. The runner fetches every
 * secret together with a row limit derived from the pages read, then hands both to the renderer,
 * which charges the rows against that limit. A failure at either step is passed on before anything
 * is shown.
 */
#include "cli/commands/secrets/ls.hpp"

#include "cli/commands/secrets.hpp"
#include "cli/table.hpp"

namespace qm::cli {

using sdk::secrets::Secret;

std::expected<std::string, CliError> render_secrets(const std::vector<Secret>& secrets,
                                                    std::size_t limit) {
  // Returned before a table is built, so an empty project prints neither headings nor a count
  // line.
  if (secrets.empty()) return "no secrets found\n";
  ReplyTable table({"Name", "Created At"}, limit, "failed to list secrets");
  auto rows = table.add_rows(secrets, [](const Secret& s) {
    return std::vector<std::string>{s.name, s.created_at};
  });
  if (!rows) return std::unexpected(rows.error());
  return table.text(secrets_count_line(secrets.size(), ""));
}

Command secrets_ls_command() {
  return Command("ls").about("List all secrets");
}
std::expected<SecretsLsOptions, std::string> read_secrets_ls(Matches&) {
  return SecretsLsOptions{};
}
Outcome run_secrets_ls(CliContext& context, const SecretsLsOptions&, const Io& io) {
  // Filled in by the fetch; it must not be used until that has succeeded.
  std::size_t limit = 0;
  auto secrets = fetch_secrets(context, &limit);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto text = render_secrets(*secrets, limit);
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

}  // namespace qm::cli
