#include "cli/app/scaffold.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/interrupt.hpp"
#include "support/text/text.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::app {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

constexpr std::string_view kModuleTemplate =
    R"(from quillmarsh.applications import application, function


@application()
@function(description="A simple Quillmarsh application")
def {function_name}(name: str) -> str:
    """
    A simple greeting application.

    This is the entrypoint function for your application. It demonstrates
    the basic structure of a Quillmarsh application.

    Args:
        name: The name to greet

    Returns:
        A greeting message
    """
    return f"Hello, {name}!"
)";

constexpr std::string_view kReadmeTemplate = R"(# {app_name}

A Quillmarsh application created with `qm app new`.

## Quick Start

### 1. Deploy to Quillmarsh

Deploy your application to make it available via HTTP:

```bash
qm app deploy {filename}
```

### 2. Call Your Application

Once deployed, call it using curl or the Python SDK:

**Using curl:**
```bash
curl {api_base}/applications/{function_name} \
  -H "Authorization: Bearer $QUILLMARSH_API_KEY" \
  --json '"World"'
```

**Using Python SDK:**
```python
from quillmarsh.applications import run_application
from {module_name} import {function_name}

request = run_application({function_name}, 'World', remote=True)
output = request.output()
print(output)
```

## Next Steps

**Customize Your Application:**
- Modify the `{function_name}()` function to process your data
- Add more `@function()` decorated functions for complex workflows
- Update the description in the `@function()` decorator

**Learn More:**
- [Programming Guide]({docs_base}/applications/compute) - Customize compute resources
- [Dependency Management]({docs_base}/applications/images) - Add packages
- [Parallel Processing]({docs_base}/applications/map-reduce) - Scale with map-reduce
- [Complete Documentation]({docs_base})
)";

using support::replace_all;

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(support::decode_utf8(s, pos));
  return out;
}

bool path_has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The error with the path it happened at in front of its text; the code is kept.
CliError at_path(const fs::path& path, support::IoError error) {
  const std::string text = error.text();
  error.message = fmt::format("{}: {}", path.string(), text);
  return CliError(std::move(error));
}

// A new file in place of whatever is there, a link included, so that a link planted in the
// directory cannot lead the write elsewhere; the mode a plain creation would give. Nothing is
// at the path until `commit`.
std::expected<support::StreamingFileWriter, CliError> write_whole(const fs::path& path,
                                                                  std::string_view text) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto file = support::StreamingFileWriter::replace(path, 0666 & ~mask);
  if (!file) return std::unexpected(at_path(path, std::move(file.error())));
  if (auto w = file->write(text); !w) return std::unexpected(at_path(path, std::move(w.error())));
  return std::move(*file);
}

}  // namespace

std::string to_python_identifier(std::string_view name) {
  std::string step1(name);
  for (char& c : step1)
    if (c == ' ' || c == '-') c = '_';
  std::string step2;
  bool first = true;
  for (char32_t c : code_points(step1)) {
    if (!first && support::is_uppercase(c)) step2 += '_';
    support::append_utf8(step2, c);
    first = false;
  }
  std::string s = support::to_lower(step2);
  while (s.find("__") != std::string::npos) s = replace_all(s, "__", "_");
  const auto b = s.find_first_not_of('_');
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of('_');
  return s.substr(b, e - b + 1);
}

std::string module_text(std::string_view identifier) {
  return replace_all(std::string(kModuleTemplate), "{function_name}", identifier);
}

std::string readme_text(std::string_view name, std::string_view identifier,
                        std::string_view api_base, std::string_view docs_base) {
  std::string text = replace_all(std::string(kReadmeTemplate), "{api_base}", api_base);
  text = replace_all(std::move(text), "{docs_base}", docs_base);
  text = replace_all(std::move(text), "{app_name}", name);
  text = replace_all(std::move(text), "{function_name}", identifier);
  text = replace_all(std::move(text), "{filename}", fmt::format("{}.py", identifier));
  return replace_all(std::move(text), "{module_name}", identifier);
}

std::expected<void, CliError> create_application(std::string_view name, bool force,
                                                 const std::function<void(std::string_view)>& err) {
  if (name.empty()) return std::unexpected(CliError::usage("application name cannot be empty"));
  for (char32_t c : code_points(name)) {
    if (!(support::is_alphabetic(c) || support::is_numeric(c) || c == ' ' || c == '-' ||
          c == '_')) {
      return std::unexpected(CliError::usage(
          "application name can only contain letters, numbers, hyphens, underscores, and spaces"));
    }
  }
  const std::string identifier = to_python_identifier(name);
  if (identifier.empty())
    return std::unexpected(CliError::usage("application name resolves to empty string"));
  const auto cps = code_points(identifier);
  if (!(support::is_alphabetic(cps[0]) || cps[0] == '_')) {
    return std::unexpected(CliError::usage(fmt::format(
        "'{}' is not a valid Python identifier. names must start with a letter or underscore.",
        identifier)));
  }
  for (char32_t c : cps) {
    if (!(support::is_alphabetic(c) || support::is_numeric(c) || c == '_')) {
      return std::unexpected(
          CliError::usage(fmt::format("'{}' is not a valid Python identifier.", identifier)));
    }
  }
  for (auto kw : kKeywords) {
    if (identifier == kw) {
      return std::unexpected(CliError::usage(fmt::format(
          "'{}' is a Python keyword and cannot be used as an application name", identifier)));
    }
  }

  const std::string file_name = fmt::format("{}.py", identifier);
  fs::path app_dir;
  if (char buf[PATH_MAX];
      path_has_metadata(identifier) && ::realpath(identifier.c_str(), buf) != nullptr) {
    app_dir = buf;
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    app_dir = ec ? fs::path(identifier) : cwd / identifier;
  }
  const fs::path module_path = app_dir / file_name;
  const fs::path readme_path = app_dir / "README.md";

  // Both files are checked, so that a README of the user's is never lost without --force.
  if (!force) {
    for (const auto& [path, shown] :
         {std::pair{module_path, file_name}, std::pair{readme_path, std::string("README.md")}}) {
      if (path_has_metadata(path)) {
        return std::unexpected(CliError::usage(fmt::format(
            "'{}' already exists. use --force to overwrite, or choose a different name.", shown)));
      }
    }
  }

  const std::string module = module_text(identifier);
  const std::string readme = readme_text(name, identifier, kDefaultApiUrl, kDocsBaseUrl);

  err(fmt::format("\nCreating new Quillmarsh application in '{}'...\n\n", identifier));
  // What this run makes goes again when a later step fails (a full disk, say), so that no
  // half-made scaffold is left for a retry to trip over: a directory it created goes whole,
  // a module file it created goes, and neither file appears before both are written.
  std::optional<support::InterruptRemovedPath> made_dir;
  if (!path_has_metadata(app_dir)) {
    made_dir.emplace(app_dir, support::InterruptRemovedPath::Kind::Tree);
    if (made_dir->create([&] { return ::mkdir(app_dir.c_str(), 0777); }) < 0)
      return std::unexpected(at_path(app_dir, support::IoError::last()));
  } else if (auto made = support::create_dir_all(app_dir); !made) {
    return std::unexpected(at_path(app_dir, std::move(made.error())));
  }
  const bool module_existed = path_has_metadata(module_path);
  auto module_file = write_whole(module_path, module);
  if (!module_file) return std::unexpected(std::move(module_file.error()));
  auto readme_file = write_whole(readme_path, readme);
  if (!readme_file) return std::unexpected(std::move(readme_file.error()));
  if (auto c = module_file->commit(); !c)
    return std::unexpected(at_path(module_path, std::move(c.error())));
  if (auto c = readme_file->commit(); !c) {
    if (!module_existed) ::unlink(module_path.c_str());
    return std::unexpected(at_path(readme_path, std::move(c.error())));
  }
  if (made_dir) made_dir->keep();
  err(fmt::format("  + {}\n", file_name));
  err("  + README.md\n");
  err("\n==================================================\n");
  err("application created successfully!\n");
  err("==================================================\n");
  err("\nNext steps:\n");
  err(fmt::format("  Deploy: qm app deploy {}\n", file_name));
  err(fmt::format("\nLearn more: {}/applications/introduction\n", kDocsBaseUrl));
  return {};
}

}  // namespace qm::cli::app
