/*
 * Lists live or archived sandboxes by following a paged reply until no next page is named. Each
 * round fetches a URL, decodes the body into a reused page, prints its rows and derives the next
 * URL from the current one. The printer outlives the loop because its counters and header state
 * span pages, and its closing line is asked for only after the last page.
 */
#include "cli/commands/sbx/ls.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/listing.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "support/json/json_reply.hpp"
#include "support/net/url.hpp"

namespace qm::cli::sbx {

using namespace grammar;

// The all, running, suspended and archived flags exclude one another, with each pair stated from
// both sides. The quiet flag combines with any of them, since it changes the output and not the
// selection.
Command ls_command() {
  return leaf(
      "ls", "List all sandboxes", "Ls",
      {
          std::move(flag("all", "all", 'a', "Include sandboxes with status `terminated`")
                        .conflicts_with("running")
                        .conflicts_with("suspended")
                        .conflicts_with("archived")),
          std::move(flag("running", "running", 'r', "Show only sandboxes with status `running`")
                        .conflicts_with("all")
                        .conflicts_with("suspended")
                        .conflicts_with("archived")),
          std::move(
              flag("suspended", "suspended", 's', "Show only sandboxes with status `suspended`")
                  .conflicts_with("all")
                  .conflicts_with("running")
                  .conflicts_with("archived")),
          flag("quiet", "quiet", 'q', "Only print sandbox IDs, one per line (no table formatting)"),
          std::move(flag("archived", "archived", 't',
                         "List archived (terminated) sandboxes from the server's archive store "
                         "instead of the live sandbox list")
                        .conflicts_with("all")
                        .conflicts_with("running")
                        .conflicts_with("suspended")),
      });
}

std::expected<LsOptions, std::string> read_ls(Matches& matches) {
  Reader r(matches);
  LsOptions v{
      .all = r.flag("all"),
      .running = r.flag("running"),
      .suspended = r.flag("suspended"),
      .quiet = r.flag("quiet"),
      .archived = r.flag("archived"),
  };
  return r.finish(std::move(v));
}

Outcome run_ls(CliContext& context, const LsOptions& options, const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // Used in the error texts alone; the path name is chosen separately below.
  std::string label = options.archived ? "archived sandboxes" : "sandboxes";
  auto control_url =
      sandbox_control_url(context, options.archived ? "archived-sandboxes" : "sandboxes");
  if (!control_url) return std::unexpected(std::move(control_url.error()));
  std::string url = std::move(*control_url);
  // Of the filters, only running becomes a query parameter here; the printer receives all the
  // flags. The archived check keeps the status parameter off the archive's URL.
  if (!options.archived && options.running) {
    auto with_status = set_query_param(url, "status", "running");
    if (!with_status) return std::unexpected(CliError::other(std::move(with_status.error())));
    url = std::move(*with_status);
  }
  // The time is taken once, so rows on late pages are measured against the same moment as those on
  // the first.
  ListPrinter printer({.all = options.all,
                       .running = options.running,
                       .suspended = options.suspended,
                       .quiet = options.quiet,
                       .archived = options.archived},
                      timestamp_now());
  // Each page is printed as it arrives and then dropped, so memory stays flat; its records
  // are read straight into one reused page.
  ListPage page;
  for (std::size_t pages = 1;; ++pages) {
    if (context.debug) {
      // Userinfo in a URL can carry a password, so it is removed before the line is shown.
      io.note(fmt::format("DEBUG sbx ls: GET {}\n", support::url_without_userinfo(url)));
    }
    auto response = send_checked(*client, support::Request("GET", url),
                                 fmt::format("failed to list {}", label));
    if (!response) return std::unexpected(std::move(response.error()));
    auto body = response->bytes();
    if (!body) return std::unexpected(CliError(std::move(body.error())));
    if (auto read = decode_list_page(*body, page); !read)
      return std::unexpected(CliError(std::move(read.error())));
    // Rows go out before the next page is looked for, so when a later page fails the earlier ones
    // have already been shown, without a closing line.
    if (auto printed = io.show(printer.page(page)); !printed) return printed;
    // Must run while url still holds the address just fetched, because the next one is worked out
    // from it.
    auto next = next_page_url(url, page);
    if (!next) return std::unexpected(CliError::other(std::move(next.error())));
    if (!*next) break;
    // Tested only once a further page is known: a list of exactly 10000 pages ends normally, while
    // a 10000th page that names another gives this error. This also ends a run whose next links go
    // round in a circle.
    if (pages >= kMaxListPages)
      return std::unexpected(CliError::other(fmt::format(
          "failed to list {}: exceeded pagination limit of {} pages", label, kMaxListPages)));
    url = std::move(**next);
  }
  return io.show(printer.finish());
}

}  // namespace qm::cli::sbx
