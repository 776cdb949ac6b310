/*
 * Checks how the destination of a sandbox command is worked out: from the API URL to a
 * control-plane URL and a proxy base, from a control-plane reply or a typed name to a
 * ResolvedSandbox, and from that to the URL and headers of a proxied request. Most cases are table
 * rows compared by value, with the input streamed into the failure message. The proxy setting is
 * supplied through a lookup function, so a case can state it without touching the process
 * environment. No server is needed: the cases compare plain values, or requests that fail while
 * they are being built.
 */
#include "cli/commands/sbx/shared/sandbox.hpp"

#include <gtest/gtest.h>

#include "cli/http_client.hpp"
#include "sdk/client.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "sdk/sandboxes.hpp"

using nlohmann::json;
using qm::cli::ResolvedSandbox;

namespace {

// An environment that holds QUILLMARSH_SANDBOX_PROXY_URL when `value` is given, and nothing else.
qm::support::EnvLookup proxy_env(std::optional<std::string> value) {
  // The lambda captures `value` by copy, so the lookup stays valid after this function's argument
  // is gone and can be stored in a context.
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "QUILLMARSH_SANDBOX_PROXY_URL") return value;
    return std::nullopt;
  };
}

// Sets no credential, which LocalResolutionSendsNothing relies on. The namespace shows up as
// `/v1/namespaces/default` in the local control URLs expected below.
qm::cli::CliContext context(std::string api_url) {
  qm::cli::CliContext c;
  c.api_url = std::move(api_url);
  c.namespace_ = "default";
  return c;
}

}  // namespace

TEST(SbxAddressing, LocalApiUrls) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:8900", true},
      {"http://127.0.0.1:8900/x", true},
      {"https://LOCALHOST", true},
      {"http://[::1]:8900", false},
      {"http://0.0.0.0", false},
      {"http://127.0.0.2", false},
      {"http://localhost.localdomain", false},
      {"localhost:8900", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::sdk::is_local_api_url(c.url), c.local) << c.url;
}

TEST(SbxAddressing, ApiBaseProxyBaseAndControlUrls) {
  // With no override set, the proxy base below follows from the API URL alone.
  const auto env = proxy_env(std::nullopt);
  // The fallback for an API URL that is neither local nor on an `api.` host, and for text that is
  // no URL at all.
  const std::string hosted(qm::cli::kHostedSandboxBase);
  struct Case {
    const char* api_url;
    // Differs from `proxy_base` only for local URLs: there the library answers with the API URL
    // itself, while the command line's proxy base is port 9443 on localhost.
    std::string api_base;
    std::string proxy_base;
    std::string control;  // of "sandboxes"
  };
  const Case cases[] = {
      {"http://127.0.0.1:8900", "http://127.0.0.1:8900", "http://localhost:9443",
       "http://127.0.0.1:8900/v1/namespaces/default/sandboxes"},
      {"http://localhost:8900/base", "http://localhost:8900/base", "http://localhost:9443",
       "http://localhost:8900/base/v1/namespaces/default/sandboxes"},
      {"https://api.example.dev:8443/v2", "https://sandbox.example.dev",
       "https://sandbox.example.dev", "https://sandbox.example.dev/sandboxes"},
      {"https://API.Example.dev", "https://sandbox.example.dev", "https://sandbox.example.dev",
       "https://sandbox.example.dev/sandboxes"},
      {"https://platform.example.dev", hosted, hosted, hosted + "/sandboxes"},
      {"garbage", hosted, hosted, hosted + "/sandboxes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::sdk::proxy_base_for_api_url(c.api_url), c.api_base) << c.api_url;
    EXPECT_EQ(qm::cli::sandbox_proxy_base_url(c.api_url, env), c.proxy_base) << c.api_url;
    // Comparing the result itself with a string also demands success, since a result that holds an
    // error never equals a value.
    EXPECT_EQ(qm::cli::sandbox_control_url(context(c.api_url), "sandboxes"), c.control)
        << c.api_url;
  }
}

// A local control plane takes the namespace as one encoded segment; the hosted one has none.
TEST(SbxAddressing, NamespaceIsOneSegmentOfTheControlUrl) {
  struct Case {
    const char* namespace_;
    std::string local;  // of "snapshots/s", or the error
    bool refused;
  };
  // A `%` in the name is itself encoded, giving `%25`, so a name is never taken as already
  // encoded. Unencoded, `?` and `#` would cut the path short. The dot names are refused because
  // encoding leaves dots alone and URL parsers fold such segments away.
  const Case cases[] = {
      {"team a/b", "http://127.0.0.1:8900/v1/namespaces/team%20a%2Fb/snapshots/s", false},
      {"team%b", "http://127.0.0.1:8900/v1/namespaces/team%25b/snapshots/s", false},
      {"a?b#c", "http://127.0.0.1:8900/v1/namespaces/a%3Fb%23c/snapshots/s", false},
      {"", "namespace must not be empty", true},
      {".", "namespace must not be '.' or '..'", true},
      {"..", "namespace must not be '.' or '..'", true},
  };
  for (const auto& c : cases) {
    auto ctx = context("http://127.0.0.1:8900");
    ctx.namespace_ = c.namespace_;
    auto url = qm::cli::sandbox_control_url(ctx, "snapshots/s");
    // The URL and the error text share one column; the check against `refused` below tells which
    // of the two was compared.
    EXPECT_EQ(url ? *url : url.error().text(), c.local) << c.namespace_;
    if (!url) {
      EXPECT_TRUE(url.error().is<qm::cli::CliError::Usage>()) << c.namespace_;
    }
    EXPECT_EQ(!url, c.refused) << c.namespace_;
    // The same namespaces against the hosted control plane: even the empty one and `..` succeed,
    // because no part of that URL is built from them.
    ctx.api_url = "https://api.example.dev";
    EXPECT_EQ(qm::cli::sandbox_control_url(ctx, "snapshots/s"),
              "https://sandbox.example.dev/snapshots/s")
        << c.namespace_;
  }
}

TEST(SbxAddressing, ProxyOverrideIsTrimmedAndChangesOnlyTheProxy) {
  {
    // A setting of nothing but blanks counts as unset, so the local default applies again.
    const auto env = proxy_env("   \t ");
    EXPECT_EQ(qm::cli::sandbox_proxy_url_from_env(env), std::nullopt);
    EXPECT_EQ(qm::cli::sandbox_proxy_base_url("http://127.0.0.1:1", env), "http://localhost:9443");
  }
  {
    // The trailing U+00A0 is no ASCII blank, so this passes only if trimming knows Unicode spaces.
    // The path `/prefix` is part of the setting and stays.
    const auto env = proxy_env("  http://localhost:9443/prefix \u00a0");
    EXPECT_EQ(qm::cli::sandbox_proxy_url_from_env(env), "http://localhost:9443/prefix");
    EXPECT_EQ(qm::cli::sandbox_proxy_base_url("https://api.example.dev", env),
              "http://localhost:9443/prefix");
    // The library function takes no environment, so the override cannot reach it.
    EXPECT_EQ(qm::sdk::proxy_base_for_api_url("https://api.example.dev"),
              "https://sandbox.example.dev");
    // The context carries the override this time, and the control URL must still come from
    // `api_url`.
    auto ctx = context("https://api.example.dev");
    ctx.env = env;
    EXPECT_EQ(qm::cli::sandbox_control_url(ctx, "sandboxes/x"),
              "https://sandbox.example.dev/sandboxes/x");
  }
  {
    // These bytes are not valid UTF-8. Such a setting is ignored as if unset rather than reported.
    const auto env = proxy_env("\xff\xfe");
    EXPECT_EQ(qm::cli::sandbox_proxy_url_from_env(env), std::nullopt);
  }
}

TEST(SbxAddressing, SandboxTargets) {
  struct Case {
    const char* base;
    const char* proxy_url;
    std::optional<std::string> host_header;
  };
  const Case cases[] = {
      {"http://localhost:9443", "http://localhost:9443", "box.local"},
      {"http://127.0.0.1:9443/p/q", "http://127.0.0.1:9443/p/q", "box.local"},
      {"https://user:pw@proxy.example.dev:443/p?q#f", "https://proxy.example.dev", std::nullopt},
      {"https://proxy.example.dev:8443/p", "https://proxy.example.dev:8443", std::nullopt},
      {"http://[::1]:80/x", "http://[::1]", std::nullopt},
      {"not a url", "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = qm::cli::sandbox_target(c.base, "box");
    // The fields are, in order: identifier, proxy URL, host header, routing hint, ingress
    // endpoint.
    EXPECT_EQ(got, (ResolvedSandbox{"box", c.proxy_url, c.host_header, std::nullopt, std::nullopt}))
        << c.base;
  }
}

TEST(SbxAddressing, ResolutionFromAControlPlaneReply) {
  const char* base = "https://sandbox.example.dev";
  struct Case {
    const char* reply;
    ResolvedSandbox want;
  };
  const Case cases[] = {
      {R"({"sandbox_id":"sb1","routing_hint":"h1"})",
       {"sb1", "https://sandbox.example.dev", std::nullopt, "h1", std::nullopt}},
      {R"({"sandbox_id":"","id":"other"})",
       {"typed", "https://sandbox.example.dev", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"sandbox_id":5,"id":"other"})",
       {"typed", "https://sandbox.example.dev", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"sb2","routing_hint":""})",
       {"sb2", "https://sandbox.example.dev", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"sb3","ingress_endpoint":"https://edge.example.dev:444/x"})",
       {"sb3", "https://edge.example.dev:444", std::nullopt, std::nullopt,
        "https://edge.example.dev:444/x"}},
      {R"({"id":"sb4","ingress_endpoint":"http://localhost:7000"})",
       {"sb4", "http://localhost:7000", "sb4.local", std::nullopt, "http://localhost:7000"}},
      {R"(["sb5"])",
       {"typed", "https://sandbox.example.dev", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::sdk::sandbox_from_record(base, "typed", json::parse(c.reply)), c.want) << c.reply;
  }
  // The command line's proxy setting wins over the ingress endpoint; the rest stays.
  const auto found = qm::sdk::sandbox_from_record(
      base, "typed",
      json::parse(
          R"({"id":"sb","routing_hint":"h","ingress_endpoint":"https://edge.example.dev"})"));
  EXPECT_EQ(qm::cli::with_proxy_override(found, proxy_env(std::nullopt)), found);
  // The override goes through the same reduction as a base URL, so this remote one loses `/p` and
  // gets no host header.
  EXPECT_EQ(qm::cli::with_proxy_override(found, proxy_env("https://override.example.dev/p")),
            (ResolvedSandbox{"sb", "https://override.example.dev", std::nullopt, "h",
                             "https://edge.example.dev"}));
  // A local override keeps its path and gains `sb.local`, although the record it replaces had no
  // host header.
  EXPECT_EQ(qm::cli::with_proxy_override(found, proxy_env("http://localhost:7000/p")),
            (ResolvedSandbox{"sb", "http://localhost:7000/p", "sb.local", "h",
                             "https://edge.example.dev"}));
}

TEST(SbxAddressing, LocalResolutionSendsNothing) {
  // No credential: a request would fail, so success shows that none was attempted.
  const auto r = qm::cli::resolve_sandbox(context("http://127.0.0.1:8900"), "my-box");
  ASSERT_TRUE(r.has_value());
  // The typed name is used as the identifier as it stands, since there is no reply to take another
  // from.
  EXPECT_EQ(*r, (ResolvedSandbox{"my-box", "http://localhost:9443", "my-box.local", std::nullopt,
                                 std::nullopt}));
}

TEST(SbxAddressing, RoutingHeaders) {
  // A sandbox is named either by `Host` or by the sandbox ID header, not by both: a target with a
  // host header gets the first, one without it the second. The route hint is independent of that
  // choice.
  qm::cli::PendingRequest local("GET", "http://localhost:9443/api/v1/x");
  qm::cli::apply_sandbox_routing(
      local, ResolvedSandbox{"sb", "http://localhost:9443", "sb.local", "hint", std::nullopt});
  EXPECT_EQ(local.request.headers.get("Host"), "sb.local");
  EXPECT_FALSE(local.request.headers.contains("X-Quillmarsh-Sandbox-Id"));
  EXPECT_EQ(local.request.headers.get("X-Quillmarsh-Route-Hint"), "hint");

  qm::cli::PendingRequest hosted("GET", "https://sandbox.example.dev/api/v1/x");
  qm::cli::apply_sandbox_routing(hosted, ResolvedSandbox{"sb", "https://sandbox.example.dev",
                                                         std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(hosted.request.headers.get("X-Quillmarsh-Sandbox-Id"), "sb");
  EXPECT_FALSE(hosted.request.headers.contains("Host"));
  EXPECT_FALSE(hosted.request.headers.contains("X-Quillmarsh-Route-Hint"));
  EXPECT_FALSE(hosted.build_error);

  // A value no header may carry is recorded, and nothing after it is added.
  qm::cli::PendingRequest bad("GET", "https://sandbox.example.dev/api/v1/x");
  // A line feed cannot be part of a header value, so adding the sandbox ID fails before the hint
  // is reached.
  qm::cli::apply_sandbox_routing(bad, ResolvedSandbox{"s\nb", "https://sandbox.example.dev",
                                                      std::nullopt, "hint", std::nullopt});
  // The routing call returns nothing to its caller; the failure waits in `build_error` until the
  // request is sent.
  ASSERT_TRUE(bad.build_error);
  EXPECT_EQ(bad.build_error->kind, qm::support::HttpError::Kind::Builder);
  EXPECT_FALSE(bad.request.headers.contains("X-Quillmarsh-Route-Hint"));
  auto client = qm::support::HttpClient::build();
  ASSERT_TRUE(client.has_value());
  // Sending hands back the stored error, so a caller that checks only the result of the send still
  // learns of it.
  auto sent = qm::cli::send_request(*client, std::move(bad));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, qm::support::HttpError::Kind::Builder);
}

// The command line's requests through the client library's builder: the path follows the proxy
// URL byte for byte, and the routing headers come after the request's own.
TEST(SbxAddressing, ProxyRequests) {
  const ResolvedSandbox local{"sb", "http://localhost:9443/p", "sb.local", "hint", std::nullopt};
  auto request = qm::sdk::sandbox_proxy_request(local, "POST", "/api/v1/files?path=%2Fa%20b");
  // The body is set before the routing headers, which is why `Content-Type` comes first in the
  // order checked below.
  request.json(json{{"k", 1}});
  qm::cli::apply_sandbox_routing(request, local);
  auto built = std::move(request).build();
  ASSERT_TRUE(built.has_value());
  // `%2F` and `%20` must be neither decoded nor encoded again, and the proxy's own `/p` stays in
  // front of the path.
  EXPECT_EQ(built->url, "http://localhost:9443/p/api/v1/files?path=%2Fa%20b");
  std::vector<std::string> names;
  for (const auto& h : built->headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Host", "X-Quillmarsh-Route-Hint"}));

  // A bad routing value fails the request before anything is sent: the client would refuse
  // the connection otherwise.
  auto client = qm::support::HttpClient::build();
  ASSERT_TRUE(client.has_value());
  const ResolvedSandbox bad{"s\nb", "http://127.0.0.1:1", std::nullopt, std::nullopt, std::nullopt};
  auto sent = qm::cli::send_to_sandbox(
      *client, qm::sdk::sandbox_proxy_request(bad, "GET", "/api/v1/pty"), bad, "failed");
  ASSERT_FALSE(sent.has_value());
  // Yields null when the error is of another kind, hence the ASSERT before it is dereferenced.
  const auto* http = sent.error().get_if<qm::cli::CliError::Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->error.kind, qm::support::HttpError::Kind::Builder);
  // The cause tells a bad header value from other build failures, such as an unusable URL.
  EXPECT_EQ(http->error.cause->text, "failed to parse header value");
}

TEST(SbxAddressing, IdentifiersArePathSegments) {
  EXPECT_EQ(qm::cli::sandbox_path("my-box").value(), "sandboxes/my-box");
  EXPECT_EQ(qm::cli::sandbox_path("my-box", "resume").value(), "sandboxes/my-box/resume");
  // Encoding `/` and `?` keeps the identifier from adding a segment or starting a query.
  EXPECT_EQ(qm::cli::sandbox_path("a/b?c").value(), "sandboxes/a%2Fb%3Fc");
  // As path segments these would vanish or climb, so they are usage errors instead of paths.
  for (const char* bad : {"", ".", ".."}) {
    const auto p = qm::cli::sandbox_path(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_TRUE(p.error().is<qm::cli::CliError::Usage>());
  }
}

TEST(SbxAddressing, StatusTexts) {
  EXPECT_EQ(qm::cli::status_text(404), "404 Not Found");
  EXPECT_EQ(qm::cli::status_text(409), "409 Conflict");
  // A code without a known reason phrase still gives a full text, so messages keep one shape.
  EXPECT_EQ(qm::cli::status_text(599), "599 <unknown status code>");
}
