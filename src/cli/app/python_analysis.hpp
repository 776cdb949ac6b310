#pragma once

// Reads the images an application declares in its Python source (`Image(...)` followed by
// chained `run`, `env`, `add` and `copy` calls, assigned at module level), following the
// application's local imports. Nothing of the user's code runs: each file is parsed by the
// user's own python3 with its `ast` module (one child process for the whole analysis), which
// prints the few node kinds read here; the walk, the chain rules and the import resolution
// are done here.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qm::cli::app {

struct BuildStep {
  std::string instruction;  // "RUN", "ENV", "ADD" or "COPY"
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
  bool operator==(const BuildStep&) const = default;
};

struct ImageDefinition {
  std::string name = "default";
  std::string tag = "latest";
  std::string base_image = "quillmarsh/ubuntu-minimal";
  std::vector<BuildStep> steps;
  bool operator==(const ImageDefinition&) const = default;
};

// The parts of one module's syntax tree that the analysis reads. Expressions live in one
// flat table and refer to each other by index, so neither side recurses over deep chains.
struct PyExpr {
  enum class Kind { Call, Attribute, Name, Str, Constant, List, Dict, Other };
  struct Keyword {
    std::optional<std::string> name;  // absent for **mapping
    std::size_t value = 0;
  };
  struct Entry {
    std::optional<std::size_t> key;  // absent for **mapping
    std::size_t value = 0;
  };
  Kind kind = Kind::Other;
  std::string text;                // Attribute: the name; Name: the identifier; Str: the text
  std::size_t target = 0;          // Call: the callee; Attribute: the receiver
  std::vector<std::size_t> items;  // Call: positional arguments; List: elements
  std::vector<Keyword> keywords;   // Call
  std::vector<Entry> entries;      // Dict
};

struct PyStatement {
  enum class Kind { Assign, AnnAssign, Import, ImportFrom, Other };
  Kind kind = Kind::Other;
  std::optional<std::size_t> value;   // Assign, AnnAssign (absent without a value)
  std::vector<std::string> names;     // Import: module names; ImportFrom: imported names
  std::optional<std::string> module;  // ImportFrom
  std::size_t level = 0;              // ImportFrom
};

struct PyModule {
  std::vector<PyExpr> exprs;
  std::vector<PyStatement> body;
};

// Turns source text into a module; nullopt when the text does not parse. An error means the
// parser itself cannot be used (for example python3 is missing), which ends the analysis.
class ModuleParser {
 public:
  virtual ~ModuleParser() = default;
  [[nodiscard]] virtual std::expected<std::optional<PyModule>, support::Error> parse(
      std::string_view source) = 0;
};

// The user's python3, started on first use and kept for the rest of the analysis.
std::unique_ptr<ModuleParser> python3_parser();

// Reads the parser's JSON form of one module (the script's output line).
std::optional<PyModule> module_from_json(std::string_view line);

// The script python3 runs; exposed for tests.
std::string_view analysis_script();

// A module that cannot be read (refused by the file reader: a FIFO, a kernel file, one past
// kPythonSourceLimit; or a read error) is skipped with a line to `warn`, since whatever it
// declares then goes missing; one that is not UTF-8 or does not parse is skipped silently.
// `file`, which the user named, may be a pipe or a terminal, read to its end; the modules it
// leads to are found by the analysis and must be regular files.
[[nodiscard]] std::expected<void, support::Error> collect_image_definitions(
    const std::filesystem::path& file, const std::filesystem::path& root,
    std::set<std::string>& visited, std::vector<ImageDefinition>& out, ModuleParser& parser,
    const std::function<void(std::string_view)>& warn = {});

std::optional<ImageDefinition> parse_image_chain(const PyModule& module, std::size_t expr);

std::map<std::string, std::string> read_options_keyword(
    const PyModule& module, const std::vector<PyExpr::Keyword>& keywords);

std::array<std::filesystem::path, 2> module_path_candidates(const std::filesystem::path& dir,
                                                            const std::string& module_path);

std::vector<std::filesystem::path> resolve_module_files(const std::string& dotted_name,
                                                        const std::filesystem::path& root);

// The parent of a path by its components alone: "a/b.py" gives "a", "b.py" gives "", and a
// path without components ("/" or "") has none.
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path);

}  // namespace qm::cli::app
