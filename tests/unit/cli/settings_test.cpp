#include "cli/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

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

// A save changes the keys it is given and keeps the rest, so that the API URL and the key a
// project was set up with survive a login or an init.
TEST_F(SettingsTest, SaveProjectConfigKeepsOtherKeys) {
  fs::path root = work / "proj";
  write_text(project_file(),
             "# team settings\norganization = \"org-old\"\nextra = [1, 2]\n"
             "[quillmarsh]\napi_url = \"https://old\"\napikey = \"k\"\n"
             "[dovecrag]\nnamespace = \"ns\"\n");
  fs::permissions(project_file(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  support::TomlTable t;
  t.insert("project", "p-1");
  t.insert("organization", "o \"quoted\"");
  ASSERT_TRUE(save_project_config(t, root));
  EXPECT_EQ(testing::file_mode(project_file()), 0600u);
  EXPECT_EQ(testing::python_toml_as_json(project_file()),
            "{\"dovecrag\": {\"namespace\": \"ns\"}, \"extra\": [1, 2], \"organization\": "
            "\"o \\\"quoted\\\"\", \"project\": \"p-1\", \"quillmarsh\": {\"api_url\": "
            "\"https://old\", \"apikey\": \"k\"}}\n");
  // Keys in sorted order.
  std::string text = testing::read_text(project_file());
  EXPECT_LT(text.find("organization"), text.find("project"));
  // And the program reads it back.
  auto r = resolve();
  EXPECT_EQ(r.organization, "o \"quoted\"");
  EXPECT_EQ(r.api_url, "https://old");
  // No .git anywhere above: the project root's .gitignore is made.
  EXPECT_EQ(testing::read_text(root / ".gitignore"), ".quillmarsh/\n");
}

// A file that is there but cannot be read, or holds no TOML, is never replaced by one that
// lost what it held: the save fails naming it and saying why.
TEST_F(SettingsTest, SaveProjectConfigLeavesFilesItCannotRead) {
  fs::path root = work / "proj";
  support::TomlTable t;
  t.insert("organization", "o");
  t.insert("project", "p");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
    std::string save_why = {};  // where a save refuses it for another reason first
  };
  const std::string file = project_file().string();
  std::vector<Case> cases = {
      {"not TOML", [&] { write_text(project_file(), "project = proj-1\napikey = \"k\"\n"); },
       "it is not valid TOML (TOML parse error at line 1, column 11: "},
      {"not UTF-8", [&] { write_text(project_file(), "apikey = \"caf\xE9\"\n"); },
       "it is not UTF-8"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "not a regular file: a named pipe (FIFO)"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", project_file()); },
       "not a regular file: a device", "is a link to '/dev/zero', outside the project"},
      {"link to a kernel file", [&] { fs::create_symlink("/proc/self/pagemap", project_file()); },
       "a kernel file", "', outside the project '"},
      {"past the limit",
       [&] {
         write_text(project_file(), "");
         fs::resize_file(project_file(), kSettingsFileLimit + 1);
       },
       "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / ".quillmarsh");
    fs::create_directories(root / ".quillmarsh");
    c.make();
    const auto before = fs::symlink_status(project_file()).type();
    const auto size = before == fs::file_type::regular ? fs::file_size(project_file()) : 0;

    auto early = read_project_config_at(root);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().starts_with(file + " was left as it is: " + c.why)) << early.error();
    auto r = save_project_config(t, root);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<CliError::Config>() || r.error().is<CliError::Io>());
    EXPECT_NE(r.error().text().find(file), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.save_why.empty() ? c.why : c.save_why), std::string::npos)
        << r.error().text();
    EXPECT_EQ(fs::symlink_status(project_file()).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(project_file()), size);
    }
    EXPECT_FALSE(fs::exists(root / ".gitignore"));
  }
}

// A project's settings file is saved only inside the project: a link there that stays inside
// (the folder or the file) stays a link and the file it names gets the new contents, a link to
// nothing yet gets its file made; a link that leads out is refused, with nothing written.
TEST_F(SettingsTest, SaveProjectConfigFollowsLinksOnlyWithinTheProject) {
  fs::path root = work / "proj";
  fs::create_directories(root / "dotfiles");
  fs::create_directories(root / ".quillmarsh");
  write_text(root / "dotfiles" / "config.toml", "[quillmarsh]\napi_url = \"https://kept\"\n");
  fs::create_symlink("../dotfiles/config.toml", project_file());
  support::TomlTable t;
  t.insert("organization", "o");
  t.insert("project", "p");
  ASSERT_TRUE(save_project_config(t, root));
  EXPECT_TRUE(fs::is_symlink(project_file()));
  EXPECT_EQ(testing::python_toml_as_json(root / "dotfiles" / "config.toml"),
            "{\"organization\": \"o\", \"project\": \"p\", \"quillmarsh\": {\"api_url\": "
            "\"https://kept\"}}\n");
  EXPECT_EQ(testing::file_mode(root / "dotfiles" / "config.toml"), 0600u);
  // Nothing of ours but the file lands in the folder the link leads to.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "dotfiles"), fs::directory_iterator()), 1);

  fs::remove(root / "dotfiles" / "config.toml");
  ASSERT_TRUE(save_project_config(t, root));
  EXPECT_TRUE(fs::is_symlink(project_file()));
  EXPECT_EQ(testing::python_toml_as_json(root / "dotfiles" / "config.toml"),
            "{\"organization\": \"o\", \"project\": \"p\"}\n");

  testing::TempDir dotfiles;
  write_text(dotfiles / "config.toml", "# mine\n");
  for (const auto& [link, to] : {std::pair{project_file(), dotfiles / "config.toml"},
                                 std::pair{root / ".quillmarsh", dotfiles.path()}}) {
    SCOPED_TRACE(link.string());
    fs::remove_all(root / ".quillmarsh");
    if (link == project_file()) fs::create_directories(root / ".quillmarsh");
    fs::create_symlink(to, link);
    EXPECT_EQ(project_config_refusal(root), "Cannot save configuration: '" + link.string() +
                                                "' is a link to '" + to.string() +
                                                "', outside the project '" + root.string() + "'");
    auto refused = save_project_config(t, root);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<CliError::Config>());
    EXPECT_EQ(refused.error().text(), *project_config_refusal(root));
    EXPECT_EQ(testing::read_text(dotfiles / "config.toml"), "# mine\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles.path()), fs::directory_iterator()), 1);
  }
}

// The folders qm makes for its settings are the owner's alone, whatever the umask.
TEST_F(SettingsTest, SaveProjectConfigMakesAPrivateFolder) {
  fs::path root = work / "proj";
  const mode_t old_umask = ::umask(0);
  auto r = save_project_config(support::TomlTable{}, root);
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(testing::file_mode(root / ".quillmarsh"), 0700u);
  EXPECT_EQ(testing::file_mode(project_file()), 0600u);
}

TEST(RealHomeDir, OnlyAnAbsoluteHome) {
  struct Case {
    std::optional<std::string> home;
    bool found;
  };
  // Without HOME, the user database's (the tests run as a user who has one).
  std::vector<Case> cases = {
      {"/home/someone", true},
      {"relative/home", false},
      {".", false},
      {std::nullopt, true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    support::EnvLookup env =
        c.home ? testing::fixed_env({{"HOME", *c.home}}) : testing::fixed_env({});
    auto home = real_home_dir(env);
    EXPECT_EQ(home.has_value(), c.found);
    if (home) {
      EXPECT_TRUE(home->is_absolute());
    } else {
      EXPECT_EQ(home.error().text(), "cannot determine the home directory; set HOME");
      EXPECT_FALSE(config_dir(env));
    }
  }
}

// Without a real home folder nothing is stored in the working tree, and nothing is read from
// it either.
TEST_F(SettingsTest, NoCredentialsWithoutARealHome) {
  for (std::string home : {"relative", "."}) {
    SCOPED_TRACE(home);
    support::EnvLookup relative = testing::fixed_env({{"HOME", home}});
    auto saved = save_credentials(kDefaultApiUrl, "pat", std::nullopt, std::nullopt, relative);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "cannot determine the home directory; set HOME");
    EXPECT_FALSE(check_credentials_saveable(relative));
    write_text(fs::current_path() / home / ".config" / "quillmarsh" / "credentials.toml",
               "[\"" + std::string(kDefaultApiUrl) + "\"]\ntoken = \"planted\"\n");
    EXPECT_EQ(load_credentials(kDefaultApiUrl, relative), std::nullopt);
    fs::remove_all(fs::current_path() / home / ".config");
  }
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
