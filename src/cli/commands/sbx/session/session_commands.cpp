/*
 * Runs the commands that create, list, attach to and remove terminal sessions in a sandbox. Each
 * resolves the typed sandbox and uses the resolved ID for the token store, so the commands agree
 * on where a token is kept. Creating and attaching both end in run_pty_session, which takes a
 * session ID and its token; creation saves that token so that a later attach can go without one.
 * Listing updates the store, and removal forgets the token. Failures come back as CliError values
 * and end the command at that point.
 */
#include "cli/commands/sbx/session/session_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cli/commands/sbx/session/pty_protocol.hpp"
#include "cli/commands/sbx/session/terminal_session.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/values.hpp"
#include "cli/commands/whoami.hpp"
#include "cli/json_output.hpp"
#include "cli/table.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// The match is exact, and a name outside the list, such as "dumb", is replaced by
// "xterm-256color".
std::string session_terminal_type(const std::optional<std::string>& term) {
  static constexpr std::array<std::string_view, 11> kKnown = {
      "tmux",   "ansi",        "xterm",         "vt100",          "vt220",          "linux",
      "screen", "xterm-color", "tmux-256color", "xterm-256color", "screen-256color"};
  if (term) {
    for (auto known : kKnown)
      if (known == *term) return std::string(known);
  }
  return "xterm-256color";
}

std::expected<void, CliError> run_ssh_session(const CliContext& context,
                                              const SshSessionOptions& options,
                                              bool stdin_is_terminal) {
  // Checked before any request, so a refused run creates no session.
  if (!stdin_is_terminal)
    return std::unexpected(CliError::usage("ssh requires an interactive terminal"));
  auto env = parse_env_pairs(options.env);
  if (!env) return std::unexpected(std::move(env.error()));
  auto sandbox = resolve_sandbox(context, options.sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto size = support::terminal_size();
  // 80 by 24 is used when the terminal's size cannot be read.
  unsigned cols = size ? size->columns : 80;
  unsigned rows = size ? size->rows : 24;

  nlohmann::json session_env = {{"TERM", session_terminal_type(context.env("TERM"))},
                                {"COLORTERM", "truecolor"}};
  if (*env) {
    if (!(*env)->is_object())
      return std::unexpected(CliError::other("invalid env payload for PTY session"));
    // Entries from options.env are applied last, so a TERM or COLORTERM among them replaces the
    // default above.
    for (auto& [key, value] : (*env)->items()) session_env[key] = value;
  }
  // Rows and columns are sent as 16-bit values, the width pty_resize_frame also uses.
  nlohmann::json body = {{"command", options.shell},
                         {"rows", static_cast<std::uint16_t>(rows)},
                         {"cols", static_cast<std::uint16_t>(cols)},
                         {"env", session_env}};
  // Arguments and working directory are left out of the body when not given, rather than sent as
  // empty or null.
  if (!options.shell_args.empty()) body["args"] = options.shell_args;
  if (options.workdir) body["working_dir"] = *options.workdir;

  auto request = sdk::sandbox_proxy_request(*sandbox, "POST", "/api/v1/pty");
  request.json(body);
  auto response =
      send_to_sandbox(*client, std::move(request), *sandbox, "failed to create PTY session");
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_body(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The order of the tests matters: indexing by key throws on an array or a scalar and, on an
  // object, inserts a null for a missing key.
  if (!reply->is_object() || !reply->contains("session_id") || !(*reply)["session_id"].is_string())
    return std::unexpected(CliError::other("missing session_id in PTY response"));
  if (!reply->contains("token") || !(*reply)["token"].is_string())
    return std::unexpected(CliError::other("missing token in PTY response"));
  std::string session_id = (*reply)["session_id"].get<std::string>();
  std::string token = (*reply)["token"].get<std::string>();
  // A session whose ID is no path segment can be neither attached nor removed: it is refused
  // before its token is kept.
  if (auto segment = pty_session_segment(session_id); !segment)
    return std::unexpected(std::move(segment.error()));
  // Saved before the session runs, so attaching again after a dropped connection needs no --token.
  save_pty_token(context, sandbox->sandbox_id, session_id, token);
  return run_pty_session(context, sandbox->sandbox_id, *sandbox, session_id, token);
}

std::expected<std::string, CliError> render_pty_table(const std::vector<PtySessionEntry>& entries,
                                                      std::size_t limit) {
  ReplyTable table({"Session ID", "Command", "Status", "Clients", "Created", "Token"}, limit,
                   "failed to list PTY sessions");
  // Each entry's reply value is held beside it.
  auto rows = table.add_rows(
      entries,
      [](const PtySessionEntry& e) {
        // An absent field shows as "-". The token is masked in this table, while render_pty_json
        // writes it in full.
        auto cell = [](const std::optional<std::string>& v) { return v.value_or("-"); };
        return std::vector<std::string>{e.session_id,    cell(e.command),
                                        cell(e.status),  cell(e.clients),
                                        cell(e.created), e.token ? mask_credential(*e.token) : "-"};
      },
      kLeastPtyEntryBytes);
  if (!rows) return std::unexpected(rows.error());
  return table.text("");
}

std::string render_pty_json(const std::vector<PtySessionEntry>& entries) {
  // Starts as an explicit array, because a default JSON value with no entries added would print as
  // null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    // Every key is present in each object; a missing value is null, so readers need not test for
    // keys.
    out.push_back({{"session_id", e.session_id},
                   {"command", text_or_null(e.command)},
                   {"status", text_or_null(e.status)},
                   {"clients", text_or_null(e.clients)},
                   {"created", text_or_null(e.created)},
                   {"token", text_or_null(e.token)}});
  }
  return pretty_json(out);
}

std::expected<void, CliError> run_pty_list(const CliContext& context, std::string_view sandbox_id,
                                           bool json, const TextOut& out) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto sandbox = resolve_sandbox(context, sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  const ReplyMeter meter(*client);
  auto response =
      send_to_sandbox(*client, sdk::sandbox_proxy_request(*sandbox, "GET", "/api/v1/pty"), *sandbox,
                      "failed to list PTY sessions");
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_body(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto entries = parse_pty_session_listing(*reply, meter.limit());
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Comes before both outputs, so the table and the JSON also show tokens that only the cache
  // knew.
  exchange_pty_tokens(context, sandbox->sandbox_id, *entries);
  if (entries->empty()) {
    out(json ? std::string("[]\n") : fmt::format("No PTY sessions for sandbox {}.\n", sandbox_id));
    return {};
  }
  if (json) {
    out(render_pty_json(*entries));
    return {};
  }
  // The whole table is built before anything is printed, so a limit error leaves no partial
  // output.
  auto text = render_pty_table(*entries, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  out(*text);
  return {};
}

std::expected<void, CliError> run_pty_attach_session(const CliContext& context,
                                                     std::string_view sandbox_id,
                                                     std::string_view session_id,
                                                     const std::optional<std::string>& token,
                                                     bool stdin_is_terminal) {
  // Only the refusal is used here. The raw ID is passed on, since pty_websocket_url does its own
  // encoding and the token key is built from the raw ID.
  if (auto segment = pty_session_segment(session_id); !segment)
    return std::unexpected(std::move(segment.error()));
  auto sandbox = resolve_sandbox(context, sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  std::string session_token;
  // A token passed in wins over a remembered one and is saved under the same key for next time.
  if (token) {
    session_token = *token;
    save_pty_token(context, sandbox->sandbox_id, session_id, session_token);
  } else if (auto cached = read_pty_token(context, sandbox->sandbox_id, session_id)) {
    session_token = std::move(*cached);
  } else {
    return std::unexpected(CliError::other(
        fmt::format("no token is known for PTY session {}; pass it with --token", session_id)));
  }
  // This check comes last, unlike in run_ssh_session: without a terminal, a passed token has
  // already been handed to the store, and an unknown one is reported first.
  if (!stdin_is_terminal)
    return std::unexpected(CliError::usage("pty attach requires an interactive terminal"));
  return run_pty_session(context, sandbox->sandbox_id, std::nullopt, session_id, session_token);
}

std::expected<void, CliError> run_pty_remove(const CliContext& context, std::string_view sandbox_id,
                                             const std::vector<std::string>& session_ids,
                                             const TextOut& out) {
  // Every id is checked before the first request, so a bad one removes nothing.
  std::vector<std::string> segments;
  // segments[i] belongs to session_ids[i]: the request path takes the encoded form, while the
  // messages and the token key take the raw ID.
  for (const auto& id : session_ids) {
    auto segment = pty_session_segment(id);
    if (!segment) return std::unexpected(std::move(segment.error()));
    segments.push_back(std::move(*segment));
  }
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto sandbox = resolve_sandbox(context, sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  for (std::size_t i = 0; i < session_ids.size(); ++i) {
    const auto& id = session_ids[i];
    auto request = sdk::sandbox_proxy_request(*sandbox, "DELETE", "/api/v1/pty/" + segments[i]);
    auto response = send_to_sandbox(*client, std::move(request), *sandbox,
                                    fmt::format("failed to remove PTY session {}", id));
    // Stops at the first failure: with IDs a, b and c and b failing, a is already removed and its
    // token forgotten, c is never requested, and no summary is printed.
    if (!response) return std::unexpected(std::move(response.error()));
    // Reached only when the removal request succeeded, so a session that could not be removed
    // keeps its token.
    forget_pty_token(context, sandbox->sandbox_id, id);
  }
  // An empty list takes the other branch and reports 0 sessions.
  if (session_ids.size() == 1) {
    out(fmt::format("Removed PTY session {} from sandbox {}.\n", session_ids.front(), sandbox_id));
  } else {
    out(fmt::format("Removed {} PTY sessions from sandbox {}.\n", session_ids.size(), sandbox_id));
  }
  return {};
}

}  // namespace qm::cli
