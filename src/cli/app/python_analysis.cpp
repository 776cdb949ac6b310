/*
 * Finds image declarations by walking Python syntax trees that a python3 child produces as JSON.
 * collect_image_definitions drives the work: it takes a file from a stack, sends the source
 * through ModuleParser::parse, turns assigned expressions into definitions with parse_image_chain,
 * then stacks the files its imports resolve to. Python3Parser keeps one child and one read buffer
 * across calls, and handles one request at a time. module_from_json is the gate between the two
 * sides: it checks the form and index range of what it accepts, and the later helpers index the
 * expression table without checking again.
 */
#include "cli/app/python_analysis.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/fd_io.hpp"
#include "support/process.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Requests are "{length}\n{source bytes}"; each answer is one JSON line:
// {"ok": false} when the source does not parse, else {"ok": true, "exprs": [...], "body": [...]}.
// Expressions form a flat table (children by index) built without recursion, so chains of any
// length are safe on both sides.
constexpr std::string_view kScript = R"PY(
import ast, json, sys, warnings

# The parser warns about the user's source (invalid escapes, for one, from python3 3.12 on);
# the analysis prints nothing, whatever filters the interpreter was started with.
warnings.simplefilter("ignore")

def text(value):
    try:
        value.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False

def flatten(root, exprs):
    first = len(exprs)
    exprs.append(None)
    work = [(root, first)]
    while work:
        node, idx = work.pop()
        def ref(child):
            i = len(exprs)
            exprs.append(None)
            work.append((child, i))
            return i
        if isinstance(node, ast.Call):
            exprs[idx] = ["call", ref(node.func), [ref(a) for a in node.args],
                          [[k.arg, ref(k.value)] for k in node.keywords]]
        elif isinstance(node, ast.Attribute):
            exprs[idx] = ["attr", ref(node.value), node.attr]
        elif isinstance(node, ast.Name):
            exprs[idx] = ["name", node.id]
        elif isinstance(node, ast.Constant):
            v = node.value
            exprs[idx] = ["str", v] if isinstance(v, str) and text(v) else ["const"]
        elif isinstance(node, ast.List):
            exprs[idx] = ["list", [ref(e) for e in node.elts]]
        elif isinstance(node, ast.Dict):
            exprs[idx] = ["dict", [[None if k is None else ref(k), ref(v)]
                                   for k, v in zip(node.keys, node.values)]]
        else:
            exprs[idx] = ["other"]
    return first

def module(source):
    tree = ast.parse(source)
    exprs, body = [], []
    for st in tree.body:
        if isinstance(st, ast.Assign):
            body.append(["assign", flatten(st.value, exprs)])
        elif isinstance(st, ast.AnnAssign):
            body.append(["annassign", None if st.value is None else flatten(st.value, exprs)])
        elif isinstance(st, ast.Import):
            body.append(["import", [a.name for a in st.names]])
        elif isinstance(st, ast.ImportFrom):
            body.append(["from", st.module, st.level or 0, [a.name for a in st.names]])
        else:
            body.append(["other"])
    return {"ok": True, "exprs": exprs, "body": body}

inp, out = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = inp.readline()
    if not head:
        break
    n = int(head)
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    try:
        answer = module(data.decode("utf-8"))
    except Exception:  # syntax errors, null bytes, nesting too deep for the parser
        answer = {"ok": False}
    out.write(json.dumps(answer, ensure_ascii=False).encode("utf-8") + b"\n")
    out.flush()
)PY";

// A long-lived `python3 -I -c SCRIPT` with pipes on its standard input and output; its
// standard error is the user's, so a broken interpreter explains itself.
class Python3Parser final : public ModuleParser {
 public:
  // The child ends when its input closes, which dropping it does before waiting for it.
  ~Python3Parser() override = default;

  // One round trip: start the child if needed, send the length and the source, read one line back.
  // The length counts bytes, so newlines inside the source cannot end a request early. The child
  // reads all the announced bytes before it answers, so writing the whole request before reading
  // anything cannot leave both sides waiting on full pipes.
  std::expected<std::optional<PyModule>, support::Error> parse(std::string_view source) override {
    if (!child_) {
      if (auto started = start(); !started) return std::unexpected(started.error());
    }
    // Whatever the reason the child cannot be written to, it is the same failure.
    if (!support::write_all(child_->stdin_fd(), fmt::format("{}\n", source.size())) ||
        !support::write_all(child_->stdin_fd(), source)) {
      return std::unexpected(
          support::Error("python3 ended while reading the application's source"));
    }
    std::string line;
    // A read can return part of a line, so chunks collect in buffer_ until a newline shows up.
    // JSON escapes newlines inside strings, so the first raw newline is the end of the answer.
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        // Only the answer and its newline are removed; any bytes after them stay for the next
        // call.
        buffer_.erase(0, nl + 1);
        break;
      }
      char chunk[65536];
      const auto n = support::read_some(child_->stdout_fd(), chunk, sizeof chunk);
      // A failed read and an end of file are handled alike: without a newline the answer is
      // incomplete, so what has arrived is not parsed.
      if (!n || *n == 0) {
        return std::unexpected(
            support::Error("python3 ended while parsing the application's source"));
      }
      buffer_.append(chunk, *n);
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, which is tested
    // here instead of caught.
    const json answer = json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      return std::unexpected(support::Error(
          "python3 gave an unreadable answer while parsing the application's source"));
    }
    // Source that python3 rejects is a normal result: an empty optional inside a successful
    // expected. The caller then skips that one file, whereas an error ends the whole walk.
    if (answer.value("ok", false) != true) return std::optional<PyModule>();
    auto module = module_from_json(line);
    if (!module) {
      return std::unexpected(support::Error(
          "python3 gave an unreadable answer while parsing the application's source"));
    }
    return module;
  }

 private:
  std::expected<void, support::Error> start() {
    support::ProcessSpec spec;
    // The name has no slash, so it is looked up on PATH. The -I argument below isolates the
    // interpreter: it ignores PYTHON* variables and leaves the current directory off the import
    // path, so an ast.py or json.py in the application's directory cannot replace the standard
    // modules the script imports.
    spec.program = "python3";
    // A SIGINT (the terminal's Ctrl-C, where the parser stays in our process group) ends it
    // quietly rather than with a traceback, and we stop it anyway. Left alone where SIGINT
    // was ignored from the start.
    spec.args = {"-I", "-c",
                 "import signal\n"
                 "if signal.getsignal(signal.SIGINT) is signal.default_int_handler:\n"
                 "    signal.signal(signal.SIGINT, signal.SIG_DFL)\n" +
                     std::string(kScript)};
    spec.in = support::Stdio::pipe();
    spec.out = support::Stdio::pipe();
    auto child = support::spawn(spec);
    if (!child) {
      const auto err = support::IoError::from_errno(child.error().code.value());
      // A missing interpreter is something the user can put right, so it gets its own message;
      // other errno values share the general one.
      if (child.error().code.value() == ENOENT) {
        return std::unexpected(support::Error::wrap(
            "python3 was not found on PATH; it is needed to read the application's Python source",
            err));
      }
      return std::unexpected(support::Error::wrap("failed to start python3", err));
    }
    // Set only after a successful spawn, so after a failed start child_ is still empty and the
    // next parse tries again.
    child_.emplace(std::move(*child));
    return {};
  }

  // Empty until the first parse, then kept for the parser's lifetime.
  std::optional<support::Child> child_;
  // Output read from the child but not yet consumed. It is a member because a read may go past the
  // end of one line.
  std::string buffer_;
};

// Accepts only a non-negative JSON integer below `limit`. With a limit of 6, 5 passes, while 6, -1
// and 2.0 give nullopt.
std::optional<std::size_t> index_of(const json& j, std::size_t limit) {
  if (!j.is_number_unsigned()) return std::nullopt;
  const auto i = j.get<std::size_t>();
  if (i >= limit) return std::nullopt;
  return i;
}

// Null becomes an absent value. The script writes null for the name of a ** argument and for the
// module in `from . import x`.
std::optional<std::string> optional_text(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  return std::nullopt;
}

// No range check here: the index must come from a module whose indexes module_from_json has
// checked against the table size.
const PyExpr& at(const PyModule& m, std::size_t i) {
  return m.exprs[i];
}

// A string constant's text.
const std::string* str_const(const PyModule& m, std::size_t i) {
  // The returned pointer refers into the module's table, so it is usable only while the module
  // lives and its table is unchanged.
  const PyExpr& e = at(m, i);
  return e.kind == PyExpr::Kind::Str ? &e.text : nullptr;
}

// A ** argument has no name and so never matches.
const PyExpr::Keyword* first_keyword(const std::vector<PyExpr::Keyword>& kws,
                                     std::string_view name) {
  for (const auto& k : kws)
    if (k.name && *k.name == name) return &k;
  return nullptr;
}

// A value from the positional argument at `pos` when it is a string constant, else from the
// first keyword of that name when its value is one.
std::optional<std::string> positional_or_keyword(const PyModule& m, const PyExpr& call,
                                                 std::size_t pos, std::string_view keyword) {
  if (pos < call.items.size()) {
    if (auto* s = str_const(m, call.items[pos])) return *s;
  }
  if (auto* k = first_keyword(call.keywords, keyword)) {
    if (auto* s = str_const(m, k->value)) return *s;
  }
  return std::nullopt;
}

// Turns one chained call into a build step, or nullopt when its arguments cannot be read as string
// constants. `method` must be one of the four names parse_image_chain lets through, since whatever
// is not run, env or add is treated as copy.
std::optional<BuildStep> step_from_call(const PyModule& m, const PyExpr& call,
                                        const std::string& method) {
  if (method == "run") {
    std::optional<std::size_t> source;
    // A positional argument decides the source even when it turns out to be unusable; `commands`
    // is looked at only when there are no positional arguments.
    if (!call.items.empty()) {
      source = call.items[0];
    } else if (auto* k = first_keyword(call.keywords, "commands")) {
      source = k->value;
    }
    if (!source) return std::nullopt;
    BuildStep step{"RUN", {}, {}};
    const PyExpr& v = at(m, *source);
    if (v.kind == PyExpr::Kind::Str) {
      step.args.push_back(v.text);
    } else if (v.kind == PyExpr::Kind::List) {
      // Each string element becomes its own argument, and elements that are not string constants
      // are left out: run(["a", x, "b"]) gives the arguments "a" and "b".
      for (std::size_t e : v.items)
        if (auto* s = str_const(m, e)) step.args.push_back(*s);
    } else {
      return std::nullopt;
    }
    step.options = read_options_keyword(m, call.keywords);
    return step;
  }
  const bool is_env = method == "env";
  // The two values are looked up independently, so copy("a", dest="b") takes "a" by position and
  // "b" by keyword. If either is missing, there is no step.
  auto first = positional_or_keyword(m, call, 0, is_env ? "key" : "src");
  auto second = positional_or_keyword(m, call, 1, is_env ? "value" : "dest");
  if (!first || !second) return std::nullopt;
  BuildStep step{is_env ? "ENV" : method == "add" ? "ADD" : "COPY", {*first, *second}, {}};
  // Options are read for ADD and COPY here and for RUN above; an ENV step keeps an empty map.
  if (!is_env) step.options = read_options_keyword(m, call.keywords);
  return step;
}

// stat follows symbolic links, so a link to a regular file counts. Directories, FIFOs and paths
// that cannot be examined do not.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The identity used to visit a file once. realpath resolves links and dot components, so two
// spellings of one file share a key; when it fails, the path as written is the key.
std::string file_key(const fs::path& p) {
  // realpath requires a caller's buffer to hold at least PATH_MAX bytes.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  return p.string();
}

std::string dots_to_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '.', '/');
  return s;
}

}  // namespace

std::string_view analysis_script() {
  return kScript;
}

std::unique_ptr<ModuleParser> python3_parser() {
  return std::make_unique<Python3Parser>();
}

// All or nothing: one row of an unexpected form rejects the whole line, so callers never get a
// partly filled module.
std::optional<PyModule> module_from_json(std::string_view line) {
  const json j = json::parse(line, nullptr, false);
  // A discarded parse result is not an object, so this also covers invalid JSON. The contains
  // checks must come first, because operator[] on a const object has undefined behaviour for a
  // missing key.
  if (!j.is_object() || !j.contains("exprs") || !j.contains("body")) return std::nullopt;
  const json& exprs = j["exprs"];
  const json& body = j["body"];
  if (!exprs.is_array() || !body.is_array()) return std::nullopt;
  PyModule m;
  // The limit is the full table size, not the number of rows read so far, because the script
  // numbers a parent before its children. For Image("a").run("x") the outer call is row 0 and
  // refers to rows 1 and 2, which have not been read when row 0 is.
  const std::size_t n = exprs.size();
  m.exprs.reserve(n);
  for (const json& e : exprs) {
    if (!e.is_array() || e.empty() || !e[0].is_string()) return std::nullopt;
    const std::string kind = e[0].get<std::string>();
    PyExpr x;
    if (kind == "call" && e.size() == 4 && e[2].is_array() && e[3].is_array()) {
      x.kind = PyExpr::Kind::Call;
      auto callee = index_of(e[1], n);
      if (!callee) return std::nullopt;
      x.target = *callee;
      for (const json& a : e[2]) {
        auto i = index_of(a, n);
        if (!i) return std::nullopt;
        x.items.push_back(*i);
      }
      for (const json& k : e[3]) {
        if (!k.is_array() || k.size() != 2) return std::nullopt;
        auto v = index_of(k[1], n);
        if (!v) return std::nullopt;
        x.keywords.push_back({optional_text(k[0]), *v});
      }
    } else if (kind == "attr" && e.size() == 3 && e[2].is_string()) {
      x.kind = PyExpr::Kind::Attribute;
      auto recv = index_of(e[1], n);
      if (!recv) return std::nullopt;
      x.target = *recv;
      x.text = e[2].get<std::string>();
    } else if (kind == "name" && e.size() == 2 && e[1].is_string()) {
      x.kind = PyExpr::Kind::Name;
      x.text = e[1].get<std::string>();
    } else if (kind == "str" && e.size() == 2 && e[1].is_string()) {
      x.kind = PyExpr::Kind::Str;
      x.text = e[1].get<std::string>();
    } else if (kind == "const") {
      x.kind = PyExpr::Kind::Constant;
    } else if (kind == "list" && e.size() == 2 && e[1].is_array()) {
      x.kind = PyExpr::Kind::List;
      for (const json& a : e[1]) {
        auto i = index_of(a, n);
        if (!i) return std::nullopt;
        x.items.push_back(*i);
      }
    } else if (kind == "dict" && e.size() == 2 && e[1].is_array()) {
      x.kind = PyExpr::Kind::Dict;
      for (const json& kv : e[1]) {
        if (!kv.is_array() || kv.size() != 2) return std::nullopt;
        std::optional<std::size_t> key;
        // A null key stands for a ** entry and is kept as absent. A key that is present but not a
        // usable index rejects the module instead.
        if (!kv[0].is_null()) {
          key = index_of(kv[0], n);
          if (!key) return std::nullopt;
        }
        auto v = index_of(kv[1], n);
        if (!v) return std::nullopt;
        x.entries.push_back({key, *v});
      }
    } else if (kind == "other") {
      x.kind = PyExpr::Kind::Other;
    } else {
      return std::nullopt;
    }
    m.exprs.push_back(std::move(x));
  }
  for (const json& s : body) {
    if (!s.is_array() || s.empty() || !s[0].is_string()) return std::nullopt;
    const std::string kind = s[0].get<std::string>();
    PyStatement st;
    if ((kind == "assign" || kind == "annassign") && s.size() == 2) {
      st.kind = kind == "assign" ? PyStatement::Kind::Assign : PyStatement::Kind::AnnAssign;
      // A bare annotation such as `x: int` has no value and arrives as null, which is valid for
      // annassign only.
      if (!s[1].is_null()) {
        st.value = index_of(s[1], n);
        if (!st.value) return std::nullopt;
      } else if (kind == "assign") {
        return std::nullopt;
      }
    } else if (kind == "import" && s.size() == 2 && s[1].is_array()) {
      st.kind = PyStatement::Kind::Import;
      for (const json& a : s[1]) {
        if (!a.is_string()) return std::nullopt;
        st.names.push_back(a.get<std::string>());
      }
    } else if (kind == "from" && s.size() == 4 && s[2].is_number_unsigned() && s[3].is_array()) {
      st.kind = PyStatement::Kind::ImportFrom;
      // `from . import a` arrives as ["from", null, 1, ["a"]]: no module, level 1, and one name.
      st.module = optional_text(s[1]);
      st.level = s[2].get<std::size_t>();
      for (const json& a : s[3]) {
        if (!a.is_string()) return std::nullopt;
        st.names.push_back(a.get<std::string>());
      }
    } else if (kind == "other") {
      st.kind = PyStatement::Kind::Other;
    } else {
      return std::nullopt;
    }
    m.body.push_back(std::move(st));
  }
  return m;
}

// Splits on slashes, drops the last component and joins the rest, without touching the file
// system. Repeated slashes and inner "." components vanish: "/a//./b.py" gives "/a", and
// "./a/b.py" gives "./a".
std::optional<fs::path> lexical_parent(const fs::path& path) {
  const std::string s = path.string();
  // The leading slash only yields an empty component, which the loop drops, so it is remembered
  // here and put back when joining. That is how "/a" gives "/" and not "".
  const bool rooted = !s.empty() && s.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(pos, end - pos);
    // A "." counts as a component only at the start of a relative path.
    if (!part.empty() && (part != "." || (parts.empty() && !rooted && pos == 0))) {
      parts.push_back(std::move(part));
    }
    // When no slash is left, end equals the size, so this moves pos past it and ends the loop.
    pos = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return fs::path(out);
}

// The two places a module can live: "pkg/mod" under "app" gives app/pkg/mod.py and
// app/pkg/mod/__init__.py. Neither is checked for existence here.
std::array<fs::path, 2> module_path_candidates(const fs::path& dir,
                                               const std::string& module_path) {
  const fs::path joined = dir / module_path;
  return {fs::path(joined.string() + ".py"), joined / "__init__.py"};
}

// Gives the candidates that exist as regular files, the .py file before the package's __init__.py,
// and both if both exist. An import with no file under `root`, as is usual for the standard
// library, gives an empty list and so drops out of the walk.
std::vector<fs::path> resolve_module_files(const std::string& dotted_name, const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& candidate : module_path_candidates(root, dots_to_slashes(dotted_name))) {
    if (regular_file_at(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

// Collects the string pairs of an `options` dict literal. Anything else is passed over: {"a": "1",
// "b": 2, **d} gives only a=1, and a value that is not a dict literal gives an empty map. A
// repeated key keeps its last value, as in Python.
std::map<std::string, std::string> read_options_keyword(
    const PyModule& m, const std::vector<PyExpr::Keyword>& keywords) {
  std::map<std::string, std::string> options;
  for (const auto& k : keywords) {
    if (!k.name || *k.name != "options") continue;
    const PyExpr& d = at(m, k.value);
    if (d.kind != PyExpr::Kind::Dict) continue;
    for (const auto& entry : d.entries) {
      if (!entry.key) continue;
      auto* key = str_const(m, *entry.key);
      auto* value = str_const(m, entry.value);
      if (key && value) options[*key] = *value;
    }
  }
  return options;
}

// Walks a chain from the outermost call inwards. For Image("a").run("x"), the first round sees the
// run call, records a RUN step and moves to the receiver; the second finds the name Image and
// fills in the definition. Any other form gives nullopt, which is how ordinary assignments are
// filtered out.
std::optional<ImageDefinition> parse_image_chain(const PyModule& m, std::size_t expr) {
  std::vector<BuildStep> steps;
  std::size_t current = expr;
  for (;;) {
    const PyExpr& call = at(m, current);
    if (call.kind != PyExpr::Kind::Call) return std::nullopt;
    const PyExpr& callee = at(m, call.target);
    if (callee.kind == PyExpr::Kind::Attribute) {
      const std::string& method = callee.text;
      // Any other method rejects the whole chain, not just that call. This includes
      // mod.Image(...), whose callee is an attribute and not a plain name.
      if (method != "run" && method != "env" && method != "add" && method != "copy")
        return std::nullopt;
      // A recognised call with unreadable arguments adds no step, but the walk goes on to its
      // receiver.
      if (auto step = step_from_call(m, call, method)) steps.push_back(std::move(*step));
      current = callee.target;
      continue;
    }
    if (callee.kind != PyExpr::Kind::Name || callee.text != "Image") return std::nullopt;
    ImageDefinition def;
    // The order matches the positional parameters: Image("a", "b") sets name and tag and keeps the
    // default base image. An argument that is not a string constant leaves its field unchanged.
    std::string* fields[] = {&def.name, &def.tag, &def.base_image};
    for (std::size_t i = 0; i < call.items.size() && i < 3; ++i) {
      if (auto* s = str_const(m, call.items[i])) *fields[i] = *s;
    }
    // Keywords come after the positional arguments, so they win if both set the same field.
    for (const auto& k : call.keywords) {
      if (!k.name) continue;
      auto* s = str_const(m, k.value);
      if (!s) continue;
      if (*k.name == "name")
        def.name = *s;
      else if (*k.name == "tag")
        def.tag = *s;
      else if (*k.name == "base_image")
        def.base_image = *s;
    }
    // The last call in the source was met first. Image().run("x").env("K", "V") collects ENV then
    // RUN, and reversing restores the order in which the steps are written.
    std::reverse(steps.begin(), steps.end());
    def.steps = std::move(steps);
    return def;
  }
}

// Appends to `out` and adds to `visited`; neither is cleared, so files already in `visited` are
// skipped. An error comes only from the parser, and definitions found before it stay in `out`.
std::expected<void, support::Error> collect_image_definitions(
    const fs::path& file, const fs::path& root, std::set<std::string>& visited,
    std::vector<ImageDefinition>& out, ModuleParser& parser,
    const std::function<void(std::string_view)>& warn) {
  // Depth-first, pre-order: a file's targets are pushed in reverse so the first is taken next.
  std::vector<fs::path> pending{file};
  while (!pending.empty()) {
    const fs::path path = std::move(pending.back());
    pending.pop_back();
    // Marked before it is read, so modules that import each other end the walk, and a file reached
    // by several imports adds its images once.
    if (!visited.insert(file_key(path)).second) continue;
    const auto source = support::read_file(path, kPythonSourceLimit, {.pipes = path == file});
    if (!source) {
      if (warn && !support::is_absent(source.error())) {
        warn(fmt::format("Warning: {} was not read: {}; images it declares are not built\n",
                         path.string(), source.error().text()));
      }
      continue;
    }
    if (!support::is_valid_utf8(*source)) continue;
    auto parsed = parser.parse(*source);
    // The parser itself has failed, so the remaining files could not be read either; a file that
    // merely does not parse is skipped just below.
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) continue;
    const PyModule& m = **parsed;

    // The body holds only the module's top-level statements, so an assignment inside a function,
    // class or `if` is not seen. A file's own images are added before those of its imports.
    for (const auto& st : m.body) {
      if ((st.kind == PyStatement::Kind::Assign || st.kind == PyStatement::Kind::AnnAssign) &&
          st.value) {
        if (auto def = parse_image_chain(m, *st.value)) out.push_back(std::move(*def));
      }
    }

    // The starting directory for relative imports; absolute ones are resolved from `root`.
    const fs::path dir = lexical_parent(path).value_or(path);
    std::vector<fs::path> targets;
    auto append = [&](std::vector<fs::path> found) {
      for (auto& f : found) targets.push_back(std::move(f));
    };
    for (const auto& st : m.body) {
      if (st.kind == PyStatement::Kind::Import) {
        for (const auto& name : st.names) append(resolve_module_files(name, root));
      } else if (st.kind == PyStatement::Kind::ImportFrom) {
        if (st.level == 0) {
          if (st.module) append(resolve_module_files(*st.module, root));
          continue;
        }
        fs::path base = dir;
        // One dot means the file's own directory, and each further dot goes up one. In
        // app/pkg/m.py, `from ..util import x` has level 2, so base goes from app/pkg to app, and
        // the candidates are app/util.py and app/util/__init__.py. Once no components are left,
        // base stays as it is.
        for (std::size_t i = 1; i < st.level; ++i) base = lexical_parent(base).value_or(base);
        auto existing = [&](const std::string& module_path) {
          for (auto& c : module_path_candidates(base, module_path))
            if (regular_file_at(c)) targets.push_back(std::move(c));
        };
        if (st.module) {
          existing(dots_to_slashes(*st.module));
        } else {
          // In `from . import a, b` each name may be a sibling module. A name with no matching
          // file, such as one defined in the package's __init__.py, adds no target.
          for (const auto& name : st.names) existing(name);
        }
      }
    }
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) pending.push_back(std::move(*it));
  }
  return {};
}

}  // namespace qm::cli::app
