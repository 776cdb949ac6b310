#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/auth/context.hpp"
#include "cli/auth/guard.hpp"
#include "cli/auth/login.hpp"
#include "cli/commands/whoami.hpp"

namespace qm::cli {
namespace {

TEST(MaskCredential, ShowsAQuarterUpToTwentyBytes) {
  struct Case {
    std::string credential;
    std::string shown;
  };
  const Case cases[] = {
      {"", "****"},
      {"abc", "****"},
      {std::string(12, 'k'), "****"},
      {std::string(20, 'k'), "****"},
      {"abcdefghijklmnopqrstu", "abcde****"},                  // 21 bytes: 5
      {"0123456789abcdefghijklmnopqrst", "0123456****"},       // 30 bytes: 7
      {std::string(80, 'x'), std::string(20, 'x') + "****"},   // 80 bytes: 20
      {std::string(200, 'y'), std::string(20, 'y') + "****"},  // never more than 20
      // A cut inside a character moves back to its start.
      {"abcde\xC3\xA9" + std::string(17, 'z'), "abcde****"},             // 24 bytes, "é" at 5-6
      {"abcd\xE2\x82\xAC" + std::string(16, 'z'), "abcd****"},           // 23 bytes, "€" at 4-6
      {"ab\xE2\x82\xAC" + std::string(19, 'z'), "ab\xE2\x82\xACz****"},  // 24 bytes, cut after "€z"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_credential(c.credential), c.shown) << c.credential.size() << " bytes";
  }
}

TEST(NameWithId, TrimmedNameBeforeTheId) {
  EXPECT_EQ(name_with_id("org-1", std::string("Acme")), "Acme (org-1)");
  EXPECT_EQ(name_with_id("org-1", std::string("  Acme Corp \t")), "Acme Corp (org-1)");
  EXPECT_EQ(name_with_id("org-1", std::string("   ")), "org-1");
  EXPECT_EQ(name_with_id("org-1", std::string("\xE3\x80\x80")), "org-1");  // ideographic space
  EXPECT_EQ(name_with_id("org-1", std::string()), "org-1");
  EXPECT_EQ(name_with_id("org-1", std::nullopt), "org-1");
  EXPECT_EQ(name_with_id("", std::string("Acme")), "Acme ()");
}

TEST(LoginStartBody, DeviceNameOnlyWhenUsable) {
  auto body = nlohmann::json::parse(login_start_body("  box-1\n"));
  EXPECT_EQ(body, (nlohmann::json{{"client_version", "quillmarsh-cli/0.5.57"},
                                  {"device_name", "box-1"},
                                  {"os", "linux-x86_64"}}));
  EXPECT_FALSE(nlohmann::json::parse(login_start_body(" \t ")).contains("device_name"));
  EXPECT_FALSE(nlohmann::json::parse(login_start_body("box\xFF")).contains("device_name"));
  // Keys in byte order, compact.
  EXPECT_EQ(login_start_body(""),
            R"({"client_version":"quillmarsh-cli/0.5.57","os":"linux-x86_64"})");
}

TEST(LoginPageUrl, UserCodePercentEncoded) {
  EXPECT_EQ(login_page_url("https://console.example.com", "AB C+D/é~"),
            "https://console.example.com/cli/login?user_code=AB%20C%2BD%2F%C3%A9~");
}

CliContext offline_context() {
  CliContext ctx;
  ctx.api_url = "http://127.0.0.1:9";  // nothing listens: any request would fail
  ctx.cloud_url = ctx.api_url;
  return ctx;
}

TEST(ApiKeyScope, NoRequestWithoutKeyOrOnceFetched) {
  CliContext token_only = offline_context();
  token_only.personal_access_token = "pat";
  ASSERT_TRUE(resolve_api_key_scope(token_only).has_value());
  EXPECT_FALSE(token_only.api_key_scope.has_value());

  CliContext fetched = offline_context();
  fetched.api_key = "key";
  fetched.organization = "org-own";
  fetched.api_key_scope = ApiKeyScope{};
  ASSERT_TRUE(resolve_api_key_scope(fetched).has_value());
  EXPECT_EQ(fetched.organization, "org-own");

  // A failed lookup leaves the scope unfetched, so the next call tries again.
  CliContext failing = offline_context();
  failing.api_key = "key";
  auto result = resolve_api_key_scope(failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<CliError::Http>());
  EXPECT_FALSE(failing.api_key_scope.has_value());
}

TEST(SdkClientFromContext, CredentialRule) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key, token, organization, project;
    std::optional<std::string> authorization, forwarded_organization, forwarded_project;
  };
  const Case cases[] = {
      {"key wins", "key", "pat", "o", "p", "Bearer key", std::nullopt, std::nullopt},
      {"token with both ids", std::nullopt, "pat", "o", "p", "Bearer pat", "o", "p"},
      {"token with one id", std::nullopt, "pat", "o", std::nullopt, "Bearer pat", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    CliContext ctx = offline_context();
    ctx.api_key = c.api_key;
    ctx.personal_access_token = c.token;
    ctx.organization = c.organization;
    ctx.project = c.project;
    auto client = sdk_client_from_context(ctx);
    ASSERT_TRUE(client.has_value()) << c.name;
    EXPECT_EQ(client->base_url, ctx.api_url) << c.name;
    const auto& headers = client->default_headers;
    auto get = [&](std::string_view name) -> std::optional<std::string> {
      auto v = headers.get(name);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(get("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(get("X-Forwarded-Organization-Id"), c.forwarded_organization) << c.name;
    EXPECT_EQ(get("X-Forwarded-Project-Id"), c.forwarded_project) << c.name;
  }

  auto none = sdk_client_from_context(offline_context());
  ASSERT_FALSE(none.has_value());
  ASSERT_TRUE(none.error().is<CliError::Auth>());
  EXPECT_EQ(none.error().text(), "No authentication configured");

  CliContext bad = offline_context();
  bad.personal_access_token = "pat\nx";
  auto refused = sdk_client_from_context(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<CliError::Sdk>());
}

TEST(Guards, PresentValuesPassWithoutRequests) {
  StringWriter out, err;
  const Io io{out, err};
  CliContext ctx = offline_context();
  ctx.api_key = "";
  EXPECT_TRUE(ensure_authenticated(ctx, io).has_value());

  CliContext project = offline_context();
  project.personal_access_token = "pat";
  project.organization = "";
  project.project = "";
  EXPECT_TRUE(has_org_and_project(project));
  const std::string trace = project.trace_id;
  EXPECT_TRUE(ensure_project_context(project, io).has_value());
  EXPECT_EQ(project.trace_id, trace);  // not rebuilt

  project.project.reset();
  EXPECT_FALSE(has_org_and_project(project));
  EXPECT_EQ(out.text() + err.text(), "");
}

TEST(WhoamiRender, TextAndJsonLeaveOutAbsentValues) {
  WhoamiReport report;
  report.api_url = "https://api.example.com";
  report.cloud_url = "https://console.example.com";
  report.api_key = std::string(30, 'k');
  report.scope = ApiKeyScope{"key-1", "org-1", std::nullopt};
  report.api_key_names = ProjectNames{"Acme", std::nullopt};
  EXPECT_EQ(render_whoami_text(report),
            "Endpoints\n"
            "  Dashboard   : https://console.example.com\n"
            "  Cloud API   : https://api.example.com\n"
            "  Sandbox API : https://sandbox.example.com\n"
            "\n"
            "Credentials\n"
            "\n"
            "  API Key\n"
            "    Key          : kkkkkkk****\n"
            "    Key ID       : key-1\n"
            "    Organization : Acme (org-1)\n");
  EXPECT_EQ(render_whoami_json(report),
            "{\n"
            "  \"apiKey\": {\n"
            "    \"key\": \"kkkkkkk****\",\n"
            "    \"keyId\": \"key-1\",\n"
            "    \"organizationId\": \"org-1\",\n"
            "    \"organizationName\": \"Acme\"\n"
            "  },\n"
            "  \"endpoints\": {\n"
            "    \"cloudApi\": \"https://api.example.com\",\n"
            "    \"dashboard\": \"https://console.example.com\",\n"
            "    \"sandboxApi\": \"https://sandbox.example.com\"\n"
            "  }\n"
            "}\n");

  // Text that is not UTF-8 is replaced, not thrown on.
  report.api_key_names = ProjectNames{"bad \xFF name", std::nullopt};
  EXPECT_NE(render_whoami_json(report).find("\"organizationName\": \"bad \xEF\xBF\xBD name\""),
            std::string::npos);
}

TEST(WhoamiRender, NoPasswordInAnEndpoint) {
  WhoamiReport report;
  report.api_url = "https://u:secret@api.example.com";
  report.cloud_url = "https://u:secret@console.example.com";
  const auto text = render_whoami_text(report);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("  Cloud API   : https://api.example.com\n"), std::string::npos) << text;
  auto json = render_whoami_json(report);
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
}

}  // namespace
}  // namespace qm::cli
