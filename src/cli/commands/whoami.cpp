/*
 * Reports which endpoints and credentials are in effect. The runner copies the context into a
 * report, asks the service for the API key's scope and for display names, and passes the report to
 * the text or the JSON renderer. Both renderers mask credentials, strip user information from URLs
 * and derive the sandbox address from the API address, so a change to what is revealed must be
 * made in both. With no credential at all, a short notice replaces the report.
 */
#include "cli/commands/whoami.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/auth/context.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/json_output.hpp"
#include "cli/settings.hpp"
#include "sdk/client.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "support/net/url.hpp"
#include "support/term/terminal.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

namespace {

// Picks one name through a member pointer, so callers need not test whether the names were
// fetched; a missing set and a missing name look the same.
std::optional<std::string> name_of(const std::optional<ProjectNames>& names,
                                   std::optional<std::string> ProjectNames::*member) {
  if (!names) return std::nullopt;
  return (*names).*member;
}

// Leaves the key out when there is no value, so consumers see an absent field rather than a null.
void put(nlohmann::json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

// Shows at most a quarter of the credential and never more than 20 bytes: 40 bytes show 10, 100
// bytes show 20. Anything of 20 bytes or fewer is hidden whole, since even a short prefix would
// give away much of it.
std::string mask_credential(std::string_view credential) {
  if (credential.size() <= 20) return "****";
  // The loop below moves the cut back over UTF-8 continuation bytes, so that a character is not
  // split and the output holds no broken sequence.
  std::size_t cut = std::min<std::size_t>(20, credential.size() / 4);
  while (cut > 0 && (static_cast<unsigned char>(credential[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}****", credential.substr(0, cut));
}

// The names and IDs come from the service: each stays one field of its line.
std::string name_with_id(std::string_view id, const std::optional<std::string>& name) {
  if (name) {
    auto trimmed = support::trim_unicode_space(*name);
    // A name of nothing but white space is treated as missing, which leaves the id alone instead
    // of empty text before the brackets.
    if (!trimmed.empty()) {
      return fmt::format("{} ({})", support::escape_field(trimmed), support::escape_field(id));
    }
  }
  return support::escape_field(id);
}

// Builds the text form section by section; lines whose value is unknown are left out. With both
// credentials set, a note says which one wins and both sections follow.
std::string render_whoami_text(const WhoamiReport& r) {
  std::string out = fmt::format(
      "Endpoints\n"
      "  Dashboard   : {}\n"
      "  Cloud API   : {}\n"
      "  Sandbox API : {}\n"
      "\n"
      "Credentials\n",
      support::url_without_userinfo(r.cloud_url), support::url_without_userinfo(r.api_url),
      support::url_without_userinfo(sdk::proxy_base_for_api_url(r.api_url)));
  if (r.api_key && r.personal_access_token) {
    out += "  Note: API keys take precedence when both are set.\n";
  }
  if (r.api_key) {
    out += fmt::format("\n  API Key\n    Key          : {}\n", mask_credential(*r.api_key));
    // Each part of the scope is tested by itself, because a key may come with some ids and not
    // others.
    if (r.scope && r.scope->id) {
      out += fmt::format("    Key ID       : {}\n", support::escape_field(*r.scope->id));
    }
    if (r.scope && r.scope->organization_id) {
      out += fmt::format("    Organization : {}\n",
                         name_with_id(*r.scope->organization_id,
                                      name_of(r.api_key_names, &ProjectNames::organization_name)));
    }
    if (r.scope && r.scope->project_id) {
      out += fmt::format("    Project      : {}\n",
                         name_with_id(*r.scope->project_id,
                                      name_of(r.api_key_names, &ProjectNames::project_name)));
    }
  }
  if (r.personal_access_token) {
    out += fmt::format("\n  Personal Access Token\n    Token        : {}\n",
                       mask_credential(*r.personal_access_token));
    if (r.organization) {
      out += fmt::format(
          "    Organization : {}\n",
          name_with_id(*r.organization, name_of(r.token_names, &ProjectNames::organization_name)));
    }
    if (r.project) {
      out += fmt::format(
          "    Project      : {}\n",
          name_with_id(*r.project, name_of(r.token_names, &ProjectNames::project_name)));
    }
  }
  return out;
}

// Carries the same facts as the text form, but ids and names are separate fields and are not
// escaped here. A credential that is not set has no object at all.
std::string render_whoami_json(const WhoamiReport& r) {
  nlohmann::json doc = nlohmann::json::object();
  doc["endpoints"] = {
      {"cloudApi", support::url_without_userinfo(r.api_url)},
      {"dashboard", support::url_without_userinfo(r.cloud_url)},
      {"sandboxApi", support::url_without_userinfo(sdk::proxy_base_for_api_url(r.api_url))}};
  if (r.api_key) {
    nlohmann::json key = {{"key", mask_credential(*r.api_key)}};
    if (r.scope) {
      put(key, "keyId", r.scope->id);
      put(key, "organizationId", r.scope->organization_id);
      put(key, "projectId", r.scope->project_id);
    }
    put(key, "organizationName", name_of(r.api_key_names, &ProjectNames::organization_name));
    put(key, "projectName", name_of(r.api_key_names, &ProjectNames::project_name));
    doc["apiKey"] = std::move(key);
  }
  if (r.personal_access_token) {
    nlohmann::json token = {{"token", mask_credential(*r.personal_access_token)}};
    put(token, "organizationId", r.organization);
    put(token, "projectId", r.project);
    put(token, "organizationName", name_of(r.token_names, &ProjectNames::organization_name));
    put(token, "projectName", name_of(r.token_names, &ProjectNames::project_name));
    doc["personalAccessToken"] = std::move(token);
  }
  return pretty_json(doc);
}

Command whoami_command() {
  using namespace grammar;
  return Command("whoami")
      .group(ArgGroup{"Whoami", {"output"}})
      .arg(option("output", "output", 'o', "Output format")
               .value_parser(output_format_value())
               .default_value("text"))
      .about("Print authentication status")
      .alias("info");
}

// The parsed value is the index of the chosen format, cast straight to the enum, so the accepted
// values must stay in the enum's order.
std::expected<WhoamiOptions, std::string> read_whoami(Matches& matches) {
  auto output = matches.required<std::size_t>("output");
  if (!output) return std::unexpected(output.error());
  return WhoamiOptions{static_cast<OutputFormat>(*output)};
}

// Being logged out is a normal result here, not a failure. When a credential exists, a scope that
// cannot be resolved ends the command before any report is written.
Outcome run_whoami(CliContext& ctx, const WhoamiOptions& options, const Io& io) {
  const bool json = options.output == OutputFormat::Json;
  // The report is written whatever becomes of standard output.
  auto write_stdout = [&](std::string_view text) { (void)io.out.write(text); };
  if (!ctx.api_key && !ctx.personal_access_token) {
    // JSON was asked for, so the logged-out answer is JSON on standard output too, and a script
    // can test "authenticated".
    if (json) {
      write_stdout(
          "{\"authenticated\":false,\"message\":\"Not logged in and no API key provided\"}\n");
    } else {
      io.note(
          "You are not logged in and have not provided an API key.\n"
          "Run 'qm login' to authenticate, or see 'qm --help' for API key options.\n");
    }
    return {};
  }

  WhoamiReport report;
  report.organization = ctx.organization;
  report.project = ctx.project;
  // The API key takes precedence, so with both credentials set only its names are looked up and
  // the token section shows bare ids.
  if (ctx.api_key) {
    if (auto scoped = resolve_api_key_scope(ctx); !scoped) {
      return std::unexpected(std::move(scoped.error()));
    }
    // Read from the context after the resolving call above, not before it.
    report.scope = ctx.api_key_scope;
    // The lookup for a key is made only when both its organization and its project are known;
    // otherwise the ids are shown without names.
    if (report.scope && report.scope->organization_id && report.scope->project_id) {
      report.api_key_names =
          fetch_project_names(ctx, report.scope->organization_id, report.scope->project_id);
    }
  } else {
    report.token_names = fetch_project_names(ctx, report.organization, report.project);
  }
  report.api_url = ctx.api_url;
  report.cloud_url = ctx.cloud_url;
  report.api_key = ctx.api_key;
  report.personal_access_token = ctx.personal_access_token;

  if (!json) {
    // Whether standard output is a terminal decides how the text is prepared; the JSON branch
    // passes the same flag.
    write_stdout(support::for_terminal(render_whoami_text(report), io.stdout_terminal));
    return {};
  }
  write_stdout(json_for_output(render_whoami_json(report), io.stdout_terminal));
  return {};
}

}  // namespace qm::cli
