/*
 * Performs a device-code login in three HTTP steps: start yields a device code and a user code,
 * polling asks about the device code while the user approves the user code in a browser, and
 * exchange trades the device code for a token. login_flow drives them in that order over one
 * client. It saves the token before it offers the project set-up, so a set-up that fails or is
 * cancelled leaves the login stored. Errors in the three steps or in saving end the flow, while a
 * browser that does not open only causes a note.
 */
#include "cli/auth/login.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/auth/context.hpp"
#include "cli/auth/project_setup.hpp"
#include "cli/credentials.hpp"
#include "cli/defaults.hpp"
#include "cli/project_root.hpp"
#include "cli/settings.hpp"
#include "sdk/error.hpp"
#include "support/browser.hpp"
#include "support/clock.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/json/json_reply.hpp"
#include "support/net/url.hpp"
#include "support/term/terminal.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kBrowserFailed =
    "failed to open web browser. please open the URL above manually and enter the code.\n";

// Returning the bare unexpected lets functions with different value types share this helper, since
// it converts to an expected of each of them.
std::unexpected<CliError> auth_error(std::string message) {
  return std::unexpected(CliError::auth(std::move(message)));
}

// "login service returned an error (404 Not Found): {body}"
CliError service_error(support::Response& response) {
  // A body that cannot be read leaves the message ending after the colon, so the status is still
  // reported.
  auto body = response.error_text();
  return CliError::auth(fmt::format("login service returned an error ({}): {}",
                                    sdk::http_status_text(response.status()),
                                    body ? *body : std::string()));
}

// Where the transient lines and count-downs of the login go: the handler's standard error.
support::TextSink note_sink(const Io& io) {
  // The sink keeps a reference to the Io, so it must not be stored beyond the Io's lifetime; here
  // it is passed straight into calls that use it.
  return [&io](std::string_view text) { io.note(text); };
}

// Ends a run of transient lines with a line of its own.
void print_status_line(const Io& io, std::string_view text) {
  support::write_status_line(text, io.stderr_terminal, note_sink(io));
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

std::string machine_node_name() {
  struct utsname names {};
  // A failed lookup gives an empty name, which login_start_body then leaves out of the request, so
  // the login goes on without it.
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

support::Request json_post(std::string url, std::string body) {
  support::Request request("POST", std::move(url));
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// The two codes have different readers: the device code stays between this process and the
// service, for polling and exchange, while the user code is printed and put into the browser's
// URL.
struct StartReply {
  std::string device_code;
  std::string user_code;
};

std::expected<StartReply, CliError> start_login(const support::HttpClient& client,
                                                const CliContext& ctx) {
  auto response = client.send(json_post(fmt::format("{}/platform/cli/login/start", ctx.api_url),
                                        login_start_body(machine_node_name())));
  if (!response) {
    // The API URL may carry a user name and password, which must not end up in an error message.
    return auth_error(fmt::format("cannot reach {}: {}", support::url_without_userinfo(ctx.api_url),
                                  response.error().text()));
  }
  if (!is_success(response->status())) return std::unexpected(service_error(*response));
  auto value = support::read_json_reply(*response);
  if (!value) return auth_error(value.error().text());
  auto device_code = support::string_member(*value, "device_code");
  auto user_code = support::string_member(*value, "user_code");
  // The device code travels percent-encoded in the poll query, where any text can stand.
  if (!device_code || !user_code) {
    return auth_error("unexpected response from login service");
  }
  return StartReply{std::move(*device_code), std::move(*user_code)};
}

// Polls until the login leaves "pending"; success means approved.
std::expected<void, CliError> wait_for_approval(const support::HttpClient& client,
                                                const CliContext& ctx, std::string_view device_code,
                                                const Io& io) {
  const bool on_terminal = io.stderr_terminal;
  const std::string poll_url = fmt::format("{}/platform/cli/login/poll?device_code={}", ctx.api_url,
                                           support::encode_query_component(device_code));
  auto& clock = support::default_clock();
  // Counts from 1 because the first request goes out at once, before any waiting.
  long check = 1;
  support::write_transient_line("Waiting for browser approval. Complete the flow in your browser.",
                                on_terminal, note_sink(io));
  // The loop has no limit of its own and ends only through a return. Pending is the one answer
  // that leads to another round; a transport failure, an error status or an unreadable reply ends
  // the login without a retry.
  for (;;) {
    auto response = client.send(support::Request("GET", poll_url));
    if (!response) {
      return auth_error(fmt::format("failed to poll login status: {}", response.error().text()));
    }
    if (!is_success(response->status())) return std::unexpected(service_error(*response));
    auto value = support::read_json_reply(*response);
    if (!value) {
      return auth_error(fmt::format("unexpected response while polling: {}", value.error().text()));
    }
    auto status = support::string_member(*value, "status");
    if (!status) return auth_error("unexpected response while polling login status");

    if (*status == "pending") {
      // Raised before the count-down so that the number shown is that of the coming request: after
      // the first pending reply the line reads "Check #2; checking again in 5 seconds...".
      ++check;
      support::countdown(
          5,
          [check](int n) {
            return fmt::format(
                "Waiting for browser approval. Check #{}; checking again in {} {}...", check, n,
                support::seconds_unit(n));
          },
          on_terminal, clock, false, note_sink(io));
      // True at checks 6, 12, 18 and so on. As counting starts at 1, the first reminder follows
      // five pending replies, after about 25 seconds of count-down.
      if (check % 6 == 0) {
        support::write_transient_line(
            "Still waiting. If the browser did not open, use the URL above.", on_terminal,
            note_sink(io));
      }
      continue;
    }
    // In the three final states the status line is printed before returning, because the cursor
    // may still stand on a transient line that later output would run into.
    if (*status == "expired") {
      print_status_line(io, "Login request expired.");
      return auth_error("login request has expired. run 'qm login' to start a new one.");
    }
    if (*status == "failed") {
      print_status_line(io, "Login request denied.");
      return auth_error("login request was denied. run 'qm login' to try again.");
    }
    if (*status == "approved") {
      print_status_line(io, "Browser approval received. Requesting your PAT...");
      return {};
    }
    // An unknown status ends the login instead of counting as pending, which could keep the loop
    // running forever.
    return auth_error(
        fmt::format("got unexpected login status '{}'. run 'qm login' again.", *status));
  }
}

std::expected<LoginResult, CliError> exchange_token(const support::HttpClient& client,
                                                    const CliContext& ctx,
                                                    std::string_view device_code) {
  // The device code goes into a JSON body here, so the serializer does the quoting and the
  // percent-encoding of the poll query is not applied.
  auto response =
      client.send(json_post(fmt::format("{}/platform/cli/login/exchange", ctx.api_url),
                            nlohmann::json{{"device_code", std::string(device_code)}}.dump()));
  if (!response) {
    return auth_error(fmt::format("failed to exchange token: {}", response.error().text()));
  }
  if (!is_success(response->status())) return std::unexpected(service_error(*response));
  auto value = support::read_json_reply(*response);
  if (!value) {
    return auth_error(
        fmt::format("unexpected response during token exchange: {}", value.error().text()));
  }
  auto token = support::string_member(*value, "access_token");
  // Only the token is required. A missing organization or project stays empty in the result and is
  // dealt with by offer_setup or by the caller.
  if (!token) return auth_error("unexpected response during token exchange");
  return LoginResult{std::move(*token), support::string_member(*value, "organization_id"),
                     support::string_member(*value, "project_id")};
}

// Offers the project set-up when the login leaves organization or project unknown.
LoginResult offer_setup(const CliContext& ctx, LoginResult login, const Io& io) {
  // configure_project takes its token from the context it is given, and the caller's context is
  // const and lacks the new one, hence a temporary context. IDs from the login reply win over
  // those of the old context. The token is copied, not moved, because each return below still
  // needs it.
  CliContext temporary = finish_context(
      resolve_config(ctx.api_url, ctx.cloud_url, std::nullopt, login.token, ctx.namespace_,
                     login.organization ? login.organization : ctx.organization,
                     login.project ? login.project : ctx.project, ctx.debug, ctx.env),
      ctx.env);
  // The set-up's requests go where the login's went.
  temporary.http_transport = ctx.http_transport;
  // The two IDs may come from different places: a reply with only an organization, joined with a
  // project from the old context, is complete and asks the user nothing.
  if (temporary.organization && temporary.project) {
    return LoginResult{std::move(login.token), std::move(temporary.organization),
                       std::move(temporary.project)};
  }
  io.note("\nNo organization and project configuration found. Let's set up your project.\n\n");
  auto chosen = configure_project(temporary, detect_project_root(), io);
  if (chosen) {
    return LoginResult{std::move(login.token), std::move(chosen->first), std::move(chosen->second)};
  }
  io.note("\nYou can run 'qm init' later to complete the setup.\n");
  if (ctx.debug) io.note(fmt::format("Error: {}\n", chosen.error().text()));
  // The login is still whole here, since the moves above happen only on paths that return. It may
  // carry one ID without the other.
  return login;
}

}  // namespace

// The build's operating system and processor architecture, as the login service records them.
#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kBuildArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kBuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// The register width is tested as well, so a 32-bit RISC-V build falls through to "unknown".
constexpr std::string_view kBuildArch = "riscv64";
#else
// An unlisted processor still builds and reports itself as "linux-unknown".
constexpr std::string_view kBuildArch = "unknown";
#endif

// For the node name " build-1 " on x86_64 the body holds "os" as "linux-x86_64" and "device_name"
// as "build-1"; a name of spaces alone gives no "device_name" member.
std::string login_start_body(std::string_view node_name) {
  nlohmann::json body{{"client_version", fmt::format("quillmarsh-cli/{}", kVersion)},
                      {"os", fmt::format("linux-{}", kBuildArch)}};
  // The check has to come before the name enters the JSON value, because dump() throws on a string
  // that is not valid UTF-8.
  if (support::is_valid_utf8(node_name)) {
    auto name = support::trim_unicode_space(node_name);
    if (!name.empty()) body["device_name"] = std::string(name);
  }
  return body.dump();
}

// The code must be encoded to remain one query value: "AB&1" becomes "AB%261", where a raw
// ampersand would start a second parameter. The base URL is used as it stands.
std::string login_page_url(std::string_view cloud_url, std::string_view user_code) {
  return fmt::format("{}/cli/login?user_code={}", cloud_url,
                     support::encode_query_component(user_code));
}

std::expected<LoginResult, CliError> login_flow(const CliContext& ctx, bool offer_project_setup,
                                                const Io& io) {
  // The token is the login's whole point: a folder it cannot be saved in shows now, not after
  // the user approved it in the browser.
  if (auto saveable = check_credentials_saveable(ctx.env); !saveable)
    return std::unexpected(std::move(saveable.error()));
  auto client = build_plain_client(ctx);
  if (!client) {
    return auth_error(fmt::format("failed to initialize HTTP client: {}", client.error().text()));
  }
  auto start = start_login(*client, ctx);
  if (!start) return std::unexpected(std::move(start.error()));

  // The URL is built from the code as received; the escaping for terminals applies only to the
  // printed copy, so the browser gets the exact code.
  const std::string url = login_page_url(ctx.cloud_url, start->user_code);
  const bool on_terminal = io.stderr_terminal;
  io.note(
      fmt::format("we're going to open a web browser for you to enter a one-time code.\n"
                  "Your code is: {}\nURL: {}\n",
                  support::for_terminal(start->user_code, on_terminal),
                  // A password in the console URL is not shown; the browser still gets it.
                  support::url_without_userinfo(url)));

  support::countdown(
      5,
      [](int n) {
        return fmt::format("Opening the browser in {} {}...", n, support::seconds_unit(n));
      },
      on_terminal, support::default_clock(), false, note_sink(io));
  // Clears what the count-down left on the line. Without a terminal there is no such line, and the
  // control text would only clutter a log.
  if (on_terminal) io.note(fmt::format("{}Opening browser...\n", support::kClearLine));
  // Not an error: the URL is already on screen and can be opened by hand, so polling starts either
  // way.
  if (!support::open_url(url)) io.note(kBrowserFailed);

  if (auto approved = wait_for_approval(*client, ctx, start->device_code, io); !approved) {
    return std::unexpected(std::move(approved.error()));
  }
  auto login = exchange_token(*client, ctx, start->device_code);
  if (!login) return std::unexpected(std::move(login.error()));

  std::ostringstream warnings;
  // Stores the IDs of the login reply, not those chosen in the set-up later, which
  // configure_project writes to the project's own settings. A failed save fails the login although
  // the service has issued a token.
  auto saved = save_credentials(ctx.api_url, login->token, login->organization, login->project,
                                ctx.env, warnings);
  // Printed before the result is checked, so that warnings gathered by a failing save are shown
  // too.
  io.note(warnings.str());
  if (!saved) return std::unexpected(std::move(saved.error()));
  io.note("login successful!\n");
  if (!offer_project_setup) return std::move(*login);
  return offer_setup(ctx, std::move(*login), io);
}

}  // namespace qm::cli
