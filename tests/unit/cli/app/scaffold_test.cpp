#include "cli/app/scaffold.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "cli/defaults.hpp"
#include "unit/core_test_support.hpp"

namespace qm::cli::app {
namespace {

TEST(Scaffold, Identifiers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My App", "my_app"},
      {"HTTPServer", "h_t_t_p_server"},
      {"myApp2", "my_app2"},
      {"__x__", "x"},
      {"Über Tool", "über_tool"},
      {"a--b", "a_b"},
      {"ΣΑΣ", "σ_α_σ"},
      {"-", ""},
      {"_ -", ""},
      {"İx", "i̇x"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(to_python_identifier(name), id) << name;
}

struct Scaffolded {
  std::string err;
  std::optional<std::string> error;
};

Scaffolded create(std::string_view name, bool force) {
  Scaffolded run;
  auto r = create_application(name, force, [&](std::string_view s) { run.err += s; });
  if (!r) run.error = r.error().text();
  return run;
}

TEST(Scaffold, RefusedNames) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "application name cannot be empty"},
      {"my app!",
       "application name can only contain letters, numbers, hyphens, underscores, and spaces"},
      {"-", "application name resolves to empty string"},
      {"_ -", "application name resolves to empty string"},
      {"1st app",
       "'1st_app' is not a valid Python identifier. names must start with a letter or underscore."},
      {"class", "'class' is a Python keyword and cannot be used as an application name"},
      {"Class", "'class' is a Python keyword and cannot be used as an application name"},
      {"İ", "'i̇' is not a valid Python identifier."},
  };
  for (const auto& [name, message] : cases) {
    const Scaffolded run = create(name, false);
    EXPECT_EQ(run.error, message) << name;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(create("None", false).error);
  EXPECT_TRUE(std::filesystem::exists(dir / "none/none.py"));
}

TEST(Scaffold, WritesBothFilesAndRefusesToOverwriteWithoutForce) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  const Scaffolded run = create("My App", false);
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(
      run.err,
      "\nCreating new Quillmarsh application in 'my_app'...\n\n  + my_app.py\n  + README.md\n"
      "\n==================================================\napplication created successfully!\n"
      "==================================================\n\nNext steps:\n  Deploy: qm app deploy "
      "my_app.py\n"
      "\nLearn more: https://docs.quillmarsh.com/applications/introduction\n");
  const std::string module = testing::read_text(dir / "my_app/my_app.py");
  EXPECT_TRUE(module.starts_with(
      "from quillmarsh.applications import application, function\n\n\n@application()\n"));
  EXPECT_NE(module.find("def my_app(name: str) -> str:\n"), std::string::npos);
  EXPECT_TRUE(module.ends_with("    return f\"Hello, {name}!\"\n"));
  const std::string readme = testing::read_text(dir / "my_app/README.md");
  EXPECT_TRUE(
      readme.starts_with("# My App\n\nA Quillmarsh application created with `qm app new`.\n"));
  EXPECT_NE(readme.find("curl https://api.quillmarsh.com/applications/my_app \\\n"),
            std::string::npos);
  EXPECT_NE(readme.find("from my_app import my_app\n"), std::string::npos);
  EXPECT_TRUE(readme.ends_with("- [Complete Documentation](https://docs.quillmarsh.com)\n"));
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 47);
  EXPECT_EQ(std::count(module.begin(), module.end(), '\n'), 19);

  testing::write_text(dir / "my_app/my_app.py", "mine");
  testing::write_text(dir / "my_app/other.txt", "keep");
  EXPECT_EQ(create("My App", false).error,
            "'my_app.py' already exists. use --force to overwrite, or choose a different name.");
  EXPECT_EQ(testing::read_text(dir / "my_app/my_app.py"), "mine");

  // A README of the user's is not lost either.
  std::filesystem::remove(dir / "my_app/my_app.py");
  testing::write_text(dir / "my_app/README.md", "my notes");
  EXPECT_EQ(create("My App", false).error,
            "'README.md' already exists. use --force to overwrite, or choose a different name.");
  EXPECT_EQ(testing::read_text(dir / "my_app/README.md"), "my notes");

  ASSERT_FALSE(create("My App", true).error);
  EXPECT_EQ(testing::read_text(dir / "my_app/my_app.py"), module);
  EXPECT_EQ(testing::read_text(dir / "my_app/README.md"), readme);
  EXPECT_EQ(testing::read_text(dir / "my_app/other.txt"), "keep");
}

TEST(Scaffold, AFileInTheWayIsAnIoError) {
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  testing::write_text(dir / "app", "a file");
  const Scaffolded run = create("app", true);
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->starts_with("IO error: ")) << *run.error;
}

// Folders named like the one a run builds in go with the next run only when they hold what a run
// of qm new writes there: the module and the README, each whole or cut short, the README's
// title being any name that gives the identifier. Anything else stays as it is, with a note.
TEST(Scaffold, FoldersLeftByKilledRunsGoOnlyWhenTheyHoldWhatARunWrites) {
  const std::string module = module_text("hello_world");
  const std::string readme =
      readme_text("hello-world", "hello_world", kDefaultApiUrl, kDocsBaseUrl);
  const std::string rest = readme.substr(readme.find('\n'));
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, true},
      {"the module, empty", {{"hello_world.py", ""}}, true},
      {"both whole", {{"hello_world.py", module}, {"README.md", readme}}, true},
      {"both cut short",
       {{"hello_world.py", module.substr(0, 100)}, {"README.md", readme.substr(0, 300)}},
       true},
      {"a README of another spelling", {{"README.md", "# Hello World" + rest}}, true},
      {"a README cut in its title", {{"README.md", "# Hello Wo"}}, true},
      {"a README cut after its title's hash", {{"README.md", "#"}}, true},
      {"a README of another application", {{"README.md", "# Other" + rest}}, false},
      {"a README of a refused name", {{"README.md", "# hello world!" + rest}}, false},
      {"an edited module", {{"hello_world.py", module + "# mine\n"}}, false},
      {"a module of another application", {{"hello_world.py", module_text("other")}}, false},
      {"another file", {{"hello_world.py", module}, {"thesis.tex", "x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::CurrentDir cd(dir.path());
    const auto left = dir / ".hello_world.qm-0123abcd";
    std::filesystem::create_directory(left);
    for (const auto& [name, text] : c.files) testing::write_text(left / name, text);
    const Scaffolded run = create("hello-world", false);
    ASSERT_FALSE(run.error) << *run.error;
    EXPECT_EQ(std::filesystem::exists(left), !c.removed);
    const std::string note = fmt::format(
        "Note: left {}, named like the folder of an interrupted qm new: ", left.string());
    EXPECT_EQ(run.err.find(note) != std::string::npos, !c.removed) << run.err;
    for (const auto& [name, text] : c.removed ? decltype(c.files){} : c.files)
      EXPECT_EQ(testing::read_text(left / name), text) << name;
  }
}

// A README cut short within its title line is one a run could have been writing only when
// what is left of the title begins a name that gives the identifier. Every cut of such a title,
// within a character too, is; a cut of any other title, or a title carried on past its name, is
// not (and the folder that holds it stays, README and all). A README past its title line is one
// only while the rest is what a run writes after it.
TEST(Scaffold, AREADMECutInItsTitleIsARunsOnlyWhenTheTitleBeginsANameOfTheApplication) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      // a run's name, titles of other names that give its identifier
      {"hello-world", {"Hello World", "__Hello_world--", "hello world ", "-hello--World"}},
      {"Über Tool", {"über-tool", "_Über__tool"}},
      {"ΣΑΣ Ωmega", {"σ-α-σ ωmega"}},
      // Deseret letters: four bytes each, a capital and its small letter.
      {"\U00010400x", {"\U00010428x"}},
  };
  for (const auto& [name, others] : runs) {
    const std::string identifier = to_python_identifier(name);
    std::vector<std::string> titles = others;
    titles.push_back(name);
    for (const std::string& title : titles) {
      const std::string line = "# " + title;
      for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        EXPECT_TRUE(is_readme_of(line.substr(0, cut), identifier))
            << identifier << ": " << line.substr(0, cut);
      }
      const std::string whole = readme_text(title, identifier, kDefaultApiUrl, kDocsBaseUrl);
      for (std::size_t cut = line.size(); cut <= whole.size(); ++cut) {
        ASSERT_TRUE(is_readme_of(whole.substr(0, cut), identifier))
            << identifier << ": " << whole.substr(0, cut);
      }
    }
  }
  const std::vector<std::pair<std::string, std::string>> foreign = {
      // a run's name, a README that no run of it writes
      {"app", "# Passwords are in the blue binder"},
      {"app", "# Passwords are in the blue binder\n"},
      {"app", "# " + std::string(85'000, 'x')},
      {"app", "# P"},
      {"app", "# ap p"},
      {"app", "# APP"},
      {"app", "# app x"},
      {"app", "# app\n\nMy notes"},
      {"app", "# App\n\nA Quillmarsh application created with `qm app new`.\n\n## Mine"},
      {"app", "# app-\xc3"},  // a character after the name, cut short
      {"app", "# a\xe1\x80"},
      {"app", "# \xf0"},  // none of the 262,144 characters that begin so fits
      {"app", "# \xf4"},
      {"hello-world", "# Hello W\xc3"},  // no character whose first byte that is fits
      {"hello-world", "# Hello Worlds"},
      {"hello-world", "# Hello World!"},
      {"hello-world", "# Hello World\xff"},
      {"hello-world", "# Hello\r"},
      {"Über Tool", "# Ü\xc3"},
      {"\U00010400x", "# \xf0\x90\x90\xa8y"},
      {"\U00010400x", "# \xf0\x90\x91"},
  };
  for (const auto& [name, text] : foreign) {
    EXPECT_FALSE(is_readme_of(text, to_python_identifier(name))) << name << ": " << text;
  }
  // Through a run: a folder holding the first of them stays as it is, and says why.
  testing::TempDir dir;
  testing::CurrentDir cd(dir.path());
  const auto left = dir / ".app.qm-12345678";
  std::filesystem::create_directory(left);
  testing::write_text(left / "README.md", foreign[0].second);
  const Scaffolded run = create("app", false);
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(testing::read_text(left / "README.md"), foreign[0].second);
  EXPECT_NE(run.err.find(fmt::format("Note: left {}, named like the folder of an interrupted qm "
                                     "new: its README.md holds what qm new does not write\n",
                                     left.string())),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace qm::cli::app
