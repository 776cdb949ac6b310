/*
 * Checks the analysis that reads Python sources and collects the container images they define.
 * Cases write small modules into a temporary directory, run collect_image_definitions on one of
 * them, and compare the definitions, their order or the warnings with what is expected. The
 * visited set and the output vector are passed in by the caller, so a fresh pair is made for each
 * run. The import fixture is used twice, against a fixed list of names and against a reference
 * script in Python. The last tests call the path helpers and the check of the parser's JSON
 * directly.
 */
#include "cli/app/python_analysis.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "cli/defaults.hpp"
#include "unit/core_test_support.hpp"

namespace qm::cli::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The reference script's output is compared with this value as it stands, so the key names and
// nesting here must stay the same as the script's.
json to_json(const std::vector<ImageDefinition>& defs) {
  // A default json is null, which does not equal the empty array expected when a file declares
  // nothing. The steps below start as an array for the same reason.
  json out = json::array();
  for (const auto& d : defs) {
    json steps = json::array();
    for (const auto& s : d.steps) {
      steps.push_back({{"instruction", s.instruction}, {"args", s.args}, {"options", s.options}});
    }
    out.push_back(
        {{"name", d.name}, {"tag", d.tag}, {"base_image", d.base_image}, {"steps", steps}});
  }
  return out;
}

// Parser, visited set and output are new on each call, so a test may rewrite the same path and
// analyse it again without it counting as already seen.
std::vector<ImageDefinition> analyse(const fs::path& file, const fs::path& root) {
  auto parser = python3_parser();
  std::set<std::string> visited;
  std::vector<ImageDefinition> out;
  auto done = collect_image_definitions(file, root, visited, out, *parser);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one to
  // return. It also makes every caller check that a file yielding nothing is a success with no
  // definitions, not an error.
  EXPECT_TRUE(done) << (done ? "" : done.error().text());
  return out;
}

// A definition with defaults for what the case does not name.
json def(std::string name = "default", std::vector<json> steps = {}, std::string tag = "latest",
         std::string base = "quillmarsh/ubuntu-minimal") {
  return {{"name", name}, {"tag", tag}, {"base_image", base}, {"steps", steps}};
}
json step(std::string instruction, std::vector<std::string> args, json options = json::object()) {
  // The options default to an empty object because a step without options is compared with {}, not
  // null.
  return {{"instruction", instruction}, {"args", args}, {"options", options}};
}

TEST(PythonAnalysis, OneFileCases) {
  // For Image a keyword beats the positional value, while for run the positional one wins:
  // run('x', commands='y') gives x. Values that are not plain string literals fall back to the
  // default in Image, drop the step in env, and are left out of a list, so ['a', 1, 'b'] gives a
  // and b. An empty list still makes a RUN step, but run() makes none. An unknown method in the
  // chain drops the whole definition, and a syntax error drops the whole file, earlier lines
  // included.
  const std::vector<std::pair<std::string, std::vector<json>>> cases = {
      {"img = Image()", {def()}},
      {"a = Image('api', '1.2', 'python:3.12-slim')\nb = Image(name='api', tag='1.2', "
       "base_image='python:3.12-slim')",
       {def("api", {}, "1.2", "python:3.12-slim"), def("api", {}, "1.2", "python:3.12-slim")}},
      {"a = Image('api', name='web')", {def("web")}},
      {"a = Image('a', name2='x', tag=1, name='c')", {def("c")}},
      {"NAME = 'x'\na = Image(NAME)\nb = Image(f'x{1}')\nc = Image(b'bytes')",
       {def(), def(), def()}},
      {"a = Image('a').run('apt-get update').env('K', 'V').copy('src/', '/app/')",
       {def("a", {step("RUN", {"apt-get update"}), step("ENV", {"K", "V"}),
                  step("COPY", {"src/", "/app/"})})}},
      {"a = Image().run(['a', 1, 'b']).run([]).run().run(v).run(('a', "
       "'b')).run(commands='x').run('x', commands='y')",
       {def("default",
            {step("RUN", {"a", "b"}), step("RUN", {}), step("RUN", {"x"}), step("RUN", {"x"})})}},
      {"a = Image().env('K').add('only-a-source').copy('s', 'd')",
       {def("default", {step("COPY", {"s", "d"})})}},
      {"a = Image().env(key='K', value='V').add(src='s', dest='d').env('K', value=1)",
       {def("default", {step("ENV", {"K", "V"}), step("ADD", {"s", "d"})})}},
      {"a = Image().copy('a', 'b', options={'chown': 'app:app', 'chmod': 644, **extra})",
       {def("default", {step("COPY", {"a", "b"}, {{"chown", "app:app"}})})}},
      {"a = Image().env('K', 'V', options={'x': 'y'}).run('r', options={'mount': 'm', 'mount': "
       "'n'})",
       {def("default", {step("ENV", {"K", "V"}), step("RUN", {"r"}, {{"mount", "n"}})})}},
      {"a = Image().run('x', options=opts)", {def("default", {step("RUN", {"x"})})}},
      {"a = Image('a').run('x').pip_install('y')", {}},
      {"a = images.Image('a')\nImage('b')\ndef f():\n    c = Image('c')\nif True:\n    d = "
       "Image('d')",
       {}},
      {"img: Image = Image('a')\nimg2: Image\nx = y = Image('x')", {def("a"), def("x")}},
      {"a = Image('a')\na.run('x')\nb = a.run('y')", {def("a")}},
      {"a = Image(*args, 'tag-from-second')\nb = Image('n', **kw)",
       {def("default", {}, "tag-from-second"), def("n")}},
      {"a = Image('ab' 'cd', 'x' \"y\")", {def("abcd", {}, "xy")}},
      {"a = Image('tab\\there', '\\u00e9\\N{BULLET}', r'raw\\n')",
       {def("tab\there", {}, "é•", "raw\\n")}},
      {"a = Image('\\ud800')", {def()}},
      {"a = Image('ok')\nthis is not python ::", {}},
      {"a = Image((lambda: 1)())", {def()}},
      {"a = Image('x').run('a')()", {}},
      {"a = Image('é', 'ünï')", {def("é", {}, "ünï")}},
  };
  // One directory serves all cases, and app.py is overwritten by each.
  testing::TempDir dir;
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    testing::write_text(dir / "app.py", source);
    EXPECT_EQ(to_json(analyse(dir / "app.py", dir.path())), json(expected));
  }
}

TEST(PythonAnalysis, UnreadableFilesDeclareNothing) {
  testing::TempDir dir;
  // The bytes ff and fe never occur in UTF-8. The first line alone would be a valid definition, so
  // the empty result shows that the file is rejected as a whole.
  testing::write_text(dir / "bad.py", "a = Image('x')\n# \xff\xfe not UTF-8\n");
  EXPECT_TRUE(analyse(dir / "bad.py", dir.path()).empty());
  EXPECT_TRUE(analyse(dir / "missing.py", dir.path()).empty());
  // A chain far deeper than any recursion limit.
  std::string deep = "a = Image('deep')";
  // Each pass wraps one more call around the chain so far, so the expression ends up nested 3000
  // calls deep.
  for (int i = 0; i < 3000; ++i) deep += ".run('x')";
  testing::write_text(dir / "deep.py", deep);
  auto defs = analyse(dir / "deep.py", dir.path());
  // Python's own parser may refuse such nesting; if it parses, every step is kept.
  if (!defs.empty()) {
    EXPECT_EQ(defs[0].steps.size(), 3000u);
  }
}

TEST(PythonAnalysis, ModulesThatCannotBeReadAreNamedInAWarning) {
  testing::TempDir dir;
  testing::write_text(dir / "bad.py", "a = Image('x')\n# \xff not UTF-8\n");
  testing::write_text(dir / "syntax.py", "a = Image('x'\n");
  // Files under /proc report a size of zero yet yield text when read, so a size check alone cannot
  // bound them.
  fs::create_symlink("/proc/self/status", dir / "kernel.py");
  {
    // The block closes the stream, so the text is written out before the file is resized.
    std::ofstream big(dir / "big.py");
    big << "a = Image('big')\n";
  }
  // One byte past the limit. Growing the file fills it with zero bytes that the test need not
  // write itself.
  fs::resize_file(dir / "big.py", kPythonSourceLimit + 1);
  ::mkfifo((dir / "fifo.py").c_str(), 0600);
  // Imports stand both before and after the definition, so main must be found whatever becomes of
  // the modules around it.
  testing::write_text(dir / "main.py",
                      "import kernel, big, fifo\nmain = Image('main')\nimport bad, syntax\n");
  // A file that is missing, badly encoded or unparsable yields nothing and no warning. One refused
  // for its kind or size is named, whether it is the file asked for or an import.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      // file, names found, warnings
      {"bad.py", {}, ""},
      {"syntax.py", {}, ""},
      {"missing.py", {}, ""},
      {"kernel.py",
       {},
       "Warning: " + (dir / "kernel.py").string() +
           " was not read: a kernel file: its size does not tell what it holds; "
           "images it declares are not built\n"},
      // An import that cannot be read is named; the rest is found. A FIFO is no module.
      {"main.py",
       {"main"},
       "Warning: " + (dir / "kernel.py").string() +
           " was not read: a kernel file: its size does not tell what it holds; images it "
           "declares are not built\nWarning: " +
           (dir / "big.py").string() +
           " was not read: larger than 16 MiB; images it declares are not built\n"},
  };
  for (const auto& [file, names, warnings] : cases) {
    SCOPED_TRACE(file);
    auto parser = python3_parser();
    std::set<std::string> visited;
    std::vector<ImageDefinition> out;
    std::string warned;
    // Warnings are joined in the order they arrive, so the comparison below checks their order and
    // number as well as their text.
    auto done = collect_image_definitions(dir / file, dir.path(), visited, out, *parser,
                                          [&](std::string_view w) { warned += w; });
    ASSERT_TRUE(done) << done.error().text();
    std::vector<std::string> found;
    for (const auto& d : out) found.push_back(d.name);
    EXPECT_EQ(found, names);
    EXPECT_EQ(warned, warnings);
  }
  // The file the user named may be a pipe: read to its end once its writer comes (which
  // opens only once a reader has, so that it never outlives a reader that gave up).
  std::thread writer([&] {
    int fd = -1;
    // 1500 tries 20 ms apart give the reader about 30 seconds to open the pipe.
    for (int tries = 0; fd < 0 && tries < 1500; ++tries) {
      // With O_NONBLOCK, opening a FIFO for writing fails until a reader has it open. A blocking
      // open would wait without end if no reader came, and the join below would hang.
      fd = ::open((dir / "fifo.py").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return;
    const std::string_view text = "piped = Image('piped')\n";
    // The text is far smaller than a pipe's buffer, so one write takes it all. Closing the
    // descriptor afterwards is what gives the reader its end of file.
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
  });
  auto parser = python3_parser();
  std::set<std::string> visited;
  std::vector<ImageDefinition> out;
  std::string warned;
  auto done = collect_image_definitions(dir / "fifo.py", dir.path(), visited, out, *parser,
                                        [&](std::string_view w) { warned += w; });
  // Join before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole test program.
  writer.join();
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "piped");
  EXPECT_EQ(warned, "");
}

// The import fixture: relative and absolute imports, a cycle, a module reached twice, a
// module that exists both as x.py and x/__init__.py, a syntax error, and a deep file
// importing absolutely from the root.
void write_fixture(const fs::path& root) {
  testing::write_text(root / "main.py",
                      "import os, pkg.mod\n"
                      "from .lib import tools\n"
                      "from . import helpers, missing\n"
                      "from both import thing\n"
                      "main_img = Image('main')\n"
                      "import cyc_a\n"
                      "import broken\n"
                      "import sub.deep\n");
  // Not among the expected names: importing pkg.mod reads pkg/mod.py but not the package's own
  // __init__.py.
  testing::write_text(root / "pkg/__init__.py", "pkg_init = Image('pkg-init')\n");
  // This import reaches helpers before main.py's own import of it does, and helpers is still
  // listed once.
  testing::write_text(root / "pkg/mod.py", "m = Image('pkg-mod')\nimport helpers\n");
  // Python would import only the package here. The analysis takes both files, lib.py first.
  testing::write_text(root / "lib.py", "lib = Image('lib').run('make')\n");
  testing::write_text(root / "lib/__init__.py", "libpkg = Image('lib-pkg')\n");
  // "from .lib import tools" is followed to lib, not to the submodule lib/tools.py.
  testing::write_text(root / "lib/tools.py", "tools = Image('never-reached')\n");
  testing::write_text(root / "helpers.py", "h = Image('helpers')\nfrom .. import outside\n");
  testing::write_text(root / "both.py", "b = Image('both-py')\n");
  testing::write_text(root / "both/__init__.py", "b = Image('both-init')\n");
  testing::write_text(root / "cyc_a.py", "import cyc_b\na = Image('cyc-a')\n");
  // Closes two cycles, one to cyc_a and one to main. The visited set is what ends the walk.
  testing::write_text(root / "cyc_b.py", "import cyc_a\nimport main\nb = Image('cyc-b')\n");
  // The unclosed call makes the file unparsable, so its import is not followed either and lib2
  // stays out of the result.
  testing::write_text(root / "broken.py", "import lib2\nx = Image('broken'\n");
  testing::write_text(root / "lib2.py", "l2 = Image('lib2')\n");
  testing::write_text(root / "sub/deep.py",
                      "import helpers2\nfrom . import near\nd = Image('deep')\n");
  testing::write_text(root / "sub/near.py", "n = Image('near')\n");
  // A decoy beside deep.py: an absolute import is looked up from the root, not from the importing
  // file's folder.
  testing::write_text(root / "sub/helpers2.py", "x = Image('wrong-helpers2')\n");
  testing::write_text(root / "helpers2.py", "x = Image('root-helpers2')\n");
}

TEST(PythonAnalysis, ImportsResolveDepthFirst) {
  testing::TempDir dir;
  write_fixture(dir.path());
  std::vector<std::string> names;
  for (const auto& d : analyse(dir / "main.py", dir.path())) names.push_back(d.name);
  // A file's own definitions come before those of its imports, even where the import stands first:
  // cyc_a.py imports cyc_b on its first line, yet cyc-a precedes cyc-b.
  EXPECT_EQ(names, (std::vector<std::string>{"main", "pkg-mod", "helpers", "lib", "lib-pkg",
                                             "both-py", "both-init", "cyc-a", "cyc-b", "deep",
                                             "root-helpers2", "near"}));
}

TEST(PythonAnalysis, AgreesWithTheReferenceOnFixtures) {
  testing::TempDir dir;
  write_fixture(dir / "app");
  testing::write_text(dir / "one/app.py",
                      "from images import *\nimport images\nx = Image('x').copy('a', 'b', "
                      "options={'chown': 'u'})\n");
  testing::write_text(dir / "one/images.py",
                      "y = Image('y', 't').run(['a', 'b']).env(key='K', value='V')\n");
  const std::string script =
      std::string(QM_SOURCE_DIR) + "/tests/unit/cli/app/reference_analysis.py";
  for (const fs::path& app : {dir / "app/main.py", dir / "one/app.py"}) {
    SCOPED_TRACE(app.string());
    auto ref = testing::run_capture("python3 " + testing::shell_quote(script) + " " +
                                    testing::shell_quote(app.string()));
    ASSERT_TRUE(ref);
    // Arrays compare in order, so the reference must agree on the sequence of definitions and
    // steps too, while the order of object keys does not matter.
    EXPECT_EQ(to_json(analyse(app, app.parent_path())), json::parse(*ref));
  }
}

TEST(PythonAnalysis, PathHelpers) {
  // A bare file name has an empty parent, which differs from having none: "/" and "" give nullopt.
  EXPECT_EQ(lexical_parent("app.py"), fs::path(""));
  EXPECT_EQ(lexical_parent("a/b/app.py"), fs::path("a/b"));
  EXPECT_EQ(lexical_parent("/app.py"), fs::path("/"));
  EXPECT_EQ(lexical_parent("./app.py"), fs::path("."));
  // The trailing slash is ignored, unlike in std::filesystem, where parent_path() of "a/b/" is
  // "a/b".
  EXPECT_EQ(lexical_parent("a/b/"), fs::path("a"));
  EXPECT_EQ(lexical_parent("/"), std::nullopt);
  EXPECT_EQ(lexical_parent(""), std::nullopt);
  auto c = module_path_candidates("dir", "pkg/mod");
  EXPECT_EQ(c[0], fs::path("dir/pkg/mod.py"));
  EXPECT_EQ(c[1], fs::path("dir/pkg/mod/__init__.py"));
  // An empty directory must add no leading slash, or the relative path would become absolute.
  auto bare = module_path_candidates("", "lib");
  EXPECT_EQ(bare[0], fs::path("lib.py"));
}

TEST(PythonAnalysis, ParserAnswersAreChecked) {
  // Expressions refer to each other by index. Here the call names entry 5 of a list that holds
  // one, and below an assignment names entry 0 of an empty list.
  EXPECT_FALSE(module_from_json(R"({"exprs": [["call", 5, [], []]], "body": []})"));
  EXPECT_FALSE(module_from_json(R"({"exprs": [], "body": [["assign", 0]]})"));
  EXPECT_FALSE(module_from_json("not json"));
  // The accepted form: entry 1 calls entry 0, and the body assigns entry 1.
  EXPECT_TRUE(module_from_json(
      R"({"exprs": [["name", "Image"], ["call", 0, [], []]], "body": [["assign", 1]]})"));
}

}  // namespace
}  // namespace qm::cli::app
