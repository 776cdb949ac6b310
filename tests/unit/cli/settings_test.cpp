#include "cli/settings.hpp"

#include <gtest/gtest.h>

#include "cli/credentials.hpp"
#include "unit/core_test_support.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

TEST(NormalizeApiUrl, Table) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"  https://api.example.com  ", "https://api.example.com"},
      {"\xC2\xA0\xE3\x80\x80https://api.example.com\xE2\x80\xAF\n", "https://api.example.com"},
      {"HTTPS://API.Example.COM", "https://api.example.com"},
      {"https://api.example.com:443", "https://api.example.com"},
      {"http://api.example.com:80/", "http://api.example.com"},
      {"https://api.example.com:80", "https://api.example.com:80"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://api.example.com/?a=1", "https://api.example.com"},
      {"https://api.example.com/#frag", "https://api.example.com"},
      {"https://api.example.com/v1/?a=1#f", "https://api.example.com/v1"},
      {"https://api.example.com///", "https://api.example.com"},
      {"https://api.example.com/base/Path//", "https://api.example.com/base/Path"},
      {"https://api.example.com/a/../b/./c", "https://api.example.com/b/c"},
      {"https://user:pw@api.example.com/", "https://user:pw@api.example.com"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      // Hosts mapped to ASCII as the URL standard maps them.
      {"http://api.b\xC3\xBC"
       "cher.test/",
       "http://api.xn--bcher-kva.test"},
      {"HTTPS://API.B\xC3\x9C"
       "CHER.TEST:443/v1/",
       "https://api.xn--bcher-kva.test/v1"},
      // A host that is no valid name: not a URL.
      {"http://api.a\xE2\x80\x8D"
       "b.test/",
       "http://api.a\xE2\x80\x8D"
       "b.test"},
      // Not absolute URLs: only trimmed and stripped of trailing slashes.
      {"api.example.com/", "api.example.com"},
      {"  /relative/path// ", "/relative/path"},
      {"not a url", "not a url"},
      {"https://exa mple.com/", "https://exa mple.com"},
      {"https://", "https:"},
      {"/", ""},
      {"///", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_api_url(c.in), c.out) << "input: " << c.in;
}

TEST(DeriveCloudUrl, HostedTopLevelDomainsAndOthers) {
  EXPECT_EQ(derive_cloud_url("https://api.quillmarsh.com"), "https://console.quillmarsh.com");
  EXPECT_EQ(derive_cloud_url("https://api.quillmarsh.dev"), "https://console.quillmarsh.dev");
  EXPECT_EQ(derive_cloud_url("https://api.quillmarsh.io/x"), "https://console.quillmarsh.io/x");
  EXPECT_EQ(derive_cloud_url("http://localhost:8080"), std::string(kDefaultCloudUrl));
  EXPECT_EQ(derive_cloud_url("https://api.example.com"), std::string(kDefaultCloudUrl));
}

// A private home and project directory, entered for the test.
class SettingsTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir work;
  support::EnvLookup env = testing::fixed_env({{"HOME", home.path().string()}});
  std::optional<testing::CurrentDir> cwd;

  void SetUp() override {
    fs::create_directories(work / "proj" / "sub");
    cwd.emplace(work / "proj" / "sub");
  }
  void TearDown() override { cwd.reset(); }

  fs::path global_file() { return home / ".config" / "quillmarsh" / ".quillmarsh_config"; }
  fs::path project_file() { return work / "proj" / ".quillmarsh" / "config.toml"; }

  ResolvedConfig resolve(std::optional<std::string> api_url = {},
                         std::optional<std::string> cloud_url = {},
                         std::optional<std::string> api_key = {},
                         std::optional<std::string> pat = {}, std::optional<std::string> ns = {},
                         std::optional<std::string> org = {},
                         std::optional<std::string> project = {}) {
    return resolve_config(api_url, cloud_url, api_key, pat, ns, org, project, false, env);
  }
};

TEST_F(SettingsTest, DefaultsWithNothingConfigured) {
  ResolvedConfig c = resolve_config({}, {}, {}, {}, {}, {}, {}, true, env);
  EXPECT_EQ(c.api_url, std::string(kDefaultApiUrl));
  EXPECT_EQ(c.cloud_url, std::string(kDefaultCloudUrl));
  EXPECT_EQ(c.namespace_, "default");
  EXPECT_EQ(c.api_key, std::nullopt);
  EXPECT_EQ(c.personal_access_token, std::nullopt);
  EXPECT_EQ(c.organization, std::nullopt);
  EXPECT_EQ(c.project, std::nullopt);
  EXPECT_TRUE(c.debug);
}

TEST_F(SettingsTest, PrecedenceOptionProjectGlobalDefault) {
  std::string both =
      "[quillmarsh]\napi_url = \"https://{0}.example.com/\"\ncloud_url = \"https://c-{0}/\"\n"
      "apikey = \"key-{0}\"\n[dovecrag]\nnamespace = \"ns-{0}\"\n";
  auto fill = [&](std::string who) {
    std::string s = both;
    for (std::size_t p; (p = s.find("{0}")) != std::string::npos;) s.replace(p, 3, who);
    return s;
  };

  // Default only.
  EXPECT_EQ(resolve().api_url, std::string(kDefaultApiUrl));

  // Global file beats the default.
  write_text(global_file(), fill("global"));
  auto g = resolve();
  EXPECT_EQ(g.api_url, "https://global.example.com");
  EXPECT_EQ(g.cloud_url, "https://c-global/");  // unchanged, trailing slash kept
  EXPECT_EQ(g.api_key, "key-global");
  EXPECT_EQ(g.namespace_, "ns-global");

  // Project file beats the global file.
  write_text(project_file(), fill("project"));
  auto p = resolve();
  EXPECT_EQ(p.api_url, "https://project.example.com");
  EXPECT_EQ(p.cloud_url, "https://c-project/");
  EXPECT_EQ(p.api_key, "key-project");
  EXPECT_EQ(p.namespace_, "ns-project");

  // Options (after their environment fallback) beat both.
  auto o = resolve(" HTTPS://Option.Example.com:443/ ", "https://console.option/", "key-option", {},
                   "ns-option");
  EXPECT_EQ(o.api_url, "https://option.example.com");
  EXPECT_EQ(o.cloud_url, "https://console.option/");
  EXPECT_EQ(o.api_key, "key-option");
  EXPECT_EQ(o.namespace_, "ns-option");
}

TEST_F(SettingsTest, WrongTypesCountAsAbsentAndEmptyStringsCount) {
  write_text(global_file(), "quillmarsh.api_url = \"https://global.example.com\"\n");
  write_text(project_file(), "quillmarsh.api_url = 42\nquillmarsh.apikey = \"\"\n");
  auto c = resolve();
  EXPECT_EQ(c.api_url, "https://global.example.com");
  EXPECT_EQ(c.api_key, "");
  // Console URL derived from a non-hosted API URL: the hosted default.
  EXPECT_EQ(c.cloud_url, std::string(kDefaultCloudUrl));

  write_text(project_file(), "quillmarsh = \"not a table\"\n");
  EXPECT_EQ(resolve().api_url, "https://global.example.com");
}

TEST_F(SettingsTest, HostedApiUnderAnotherTopLevelDomainDerivesConsole) {
  write_text(global_file(), "[quillmarsh]\napi_url = \"https://api.quillmarsh.dev/\"\n");
  EXPECT_EQ(resolve().cloud_url, "https://console.quillmarsh.dev");
}

TEST_F(SettingsTest, UnusableFilesAreEmptyAndStopTheSearch) {
  // The nearest project file has a syntax error: ignored, and the valid one further up is not
  // consulted.
  write_text(work / ".quillmarsh" / "config.toml", "[quillmarsh]\napi_url = \"https://up\"\n");
  write_text(project_file(), "[quillmarsh\napi_url = ");
  write_text(global_file(), "= broken");
  EXPECT_EQ(resolve().api_url, std::string(kDefaultApiUrl));

  // Not UTF-8: empty as well.
  write_text(project_file(), "quillmarsh.api_url = \"https://caf\xE9\"\n");
  EXPECT_EQ(resolve().api_url, std::string(kDefaultApiUrl));

  // Without it, the one further up is found.
  fs::remove(project_file());
  EXPECT_EQ(resolve().api_url, "https://up");
}

TEST_F(SettingsTest, OrganizationAndProjectSources) {
  write_text(global_file(), "organization = \"org-global\"\nproject = \"proj-global\"\n");
  EXPECT_EQ(resolve().organization, std::nullopt);  // the global file never supplies them

  write_text(project_file(), "organization = \"org-file\"\nproject = \"proj-file\"\n");
  auto f = resolve();
  EXPECT_EQ(f.organization, "org-file");
  EXPECT_EQ(f.project, "proj-file");

  ASSERT_TRUE(save_credentials(kDefaultApiUrl, "pat-stored", "org-cred", std::nullopt, env));
  auto c = resolve();
  EXPECT_EQ(c.personal_access_token, "pat-stored");
  EXPECT_EQ(c.organization, "org-cred");  // the entry wins over the project file
  EXPECT_EQ(c.project, "proj-file");      // the entry has none

  // A token given as an option: the entry's organization and project are not used.
  auto t = resolve({}, {}, {}, "pat-option");
  EXPECT_EQ(t.personal_access_token, "pat-option");
  EXPECT_EQ(t.organization, "org-file");
  EXPECT_EQ(t.project, "proj-file");

  auto o = resolve({}, {}, {}, {}, {}, "org-option", "proj-option");
  EXPECT_EQ(o.organization, "org-option");
  EXPECT_EQ(o.project, "proj-option");

  // The entry is looked up under the run's normalised API URL.
  auto other = resolve("https://elsewhere.example.com");
  EXPECT_EQ(other.personal_access_token, std::nullopt);
  EXPECT_EQ(other.organization, "org-file");
}

TEST_F(SettingsTest, FinishContextDrawsNewTraceIds) {
  ResolvedConfig r = resolve({}, {}, "key");
  CliContext a = finish_context(r, support::empty_env);
  CliContext b = finish_context(r, support::empty_env);
  EXPECT_EQ(a.trace_id.size(), 32u);
  EXPECT_EQ(a.trace_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.trace_id, b.trace_id);
  EXPECT_EQ(a.api_key, "key");
  EXPECT_EQ(a.api_url, r.api_url);
  EXPECT_FALSE(a.api_key_scope.has_value());
}

TEST_F(SettingsTest, SaveProjectConfigReplacesWholeFile) {
  fs::path root = work / "proj";
  write_text(project_file(), "[quillmarsh]\napi_url = \"https://old\"\n");
  fs::permissions(project_file(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  support::TomlTable t;
  t.insert("project", "p-1");
  t.insert("organization", "o \"quoted\"");
  ASSERT_TRUE(save_project_config(t, root));
  EXPECT_EQ(testing::file_mode(project_file()), 0600u);
  EXPECT_EQ(testing::python_toml_as_json(project_file()),
            "{\"organization\": \"o \\\"quoted\\\"\", \"project\": \"p-1\"}\n");
  // Keys in sorted order.
  std::string text = testing::read_text(project_file());
  EXPECT_LT(text.find("organization"), text.find("project"));
  // And the program reads it back.
  EXPECT_EQ(resolve().organization, "o \"quoted\"");
  // No .git anywhere above: the project root's .gitignore is made.
  EXPECT_EQ(testing::read_text(root / ".gitignore"), ".quillmarsh/\n");
}

// Settings files are TOML 1.1; a value the project set-up writes reads back unchanged, a
// leading line feed included.
TEST_F(SettingsTest, TomlOnePointOneFilesAndOddValuesRoundTrip) {
  write_text(global_file(),
             "quillmarsh = {\n  api_url = \"https://api.example.com\",\n  apikey = \"\\x6b\",\n}\n"
             "dovecrag = { namespace = \"ns\", }\n");
  auto r = resolve();
  EXPECT_EQ(r.api_url, "https://api.example.com");
  EXPECT_EQ(r.api_key, "k");
  EXPECT_EQ(r.namespace_, "ns");

  support::TomlTable t;
  t.insert("organization", "\norg's\t\"x\"");
  t.insert("project", "");
  ASSERT_TRUE(save_project_config(t, work / "proj"));
  EXPECT_EQ(resolve().organization, "\norg's\t\"x\"");
  EXPECT_EQ(testing::python_toml_as_json(project_file()),
            "{\"organization\": \"\\norg's\\t\\\"x\\\"\", \"project\": \"\"}\n");
}

TEST_F(SettingsTest, SaveProjectConfigRefusesAFileInTheWay) {
  fs::path root = work / "proj";
  write_text(root / ".quillmarsh", "a file");
  auto r = save_project_config(support::TomlTable{}, root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CliError::Config>());
  EXPECT_EQ(r.error().text(), "Cannot create configuration directory: '" +
                                  (root / ".quillmarsh").string() + "' exists as a file");
  EXPECT_EQ(testing::read_text(root / ".quillmarsh"), "a file");
  EXPECT_FALSE(fs::exists(root / ".gitignore"));
}

TEST_F(SettingsTest, SaveProjectConfigPicksTheRepositoryGitignore) {
  // A .git directory above the root: its .gitignore is used.
  fs::create_directories(work / ".git");
  ASSERT_TRUE(save_project_config(support::TomlTable{}, work / "proj"));
  EXPECT_EQ(testing::read_text(work / ".gitignore"), ".quillmarsh/\n");
  EXPECT_FALSE(fs::exists(work / "proj" / ".gitignore"));

  // A .git file (linked work tree) does not count.
  testing::TempDir other;
  write_text(other / "r" / ".git", "gitdir: /elsewhere\n");
  ASSERT_TRUE(save_project_config(support::TomlTable{}, other / "r"));
  EXPECT_EQ(testing::read_text(other / "r" / ".gitignore"), ".quillmarsh/\n");
}

TEST(EnsureGitignoreEntry, Cases) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  std::vector<Case> cases = {
      {std::nullopt, ".quillmarsh/\n"},
      {"", ".quillmarsh/\n"},
      {"build/", "build/\n.quillmarsh/\n"},
      {"build/\n", "build/\n.quillmarsh/\n"},
      {"a\r\n.quillmarsh/\r\nb\n", "a\r\n.quillmarsh/\r\nb\n"},
      {"  .quillmarsh/  \n", "  .quillmarsh/  \n"},
      {"/.quillmarsh/", "/.quillmarsh/"},
      {".quillmarsh\n", ".quillmarsh\n.quillmarsh/\n"},
      {"#.quillmarsh/\n", "#.quillmarsh/\n.quillmarsh/\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::path p = dir / ".gitignore";
    if (c.before) write_text(p, *c.before);
    ASSERT_TRUE(ensure_gitignore_entry(p));
    EXPECT_EQ(testing::read_text(p), c.after) << (c.before ? *c.before : "<none>");
  }
}

}  // namespace
}  // namespace qm::cli
