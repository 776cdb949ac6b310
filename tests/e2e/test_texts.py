"""The contributor texts checked against the tree, so that src/cli/README.md and the root
README's layout and unit-test lines keep sending a reader to places that exist:

- every file or folder that src/cli/README.md or the root README's layout section names in
  backticks exists (names with `foo` are the README's examples), every folder of src/cli/ is
  named in src/cli/README.md, and every group list of its table is defined in the file that
  the table gives;
- every command that `qm` lists, or that the READMEs name (`qm …` in code), has a file pair of
  its name under src/cli/commands/ (a group: its pair or its folder), unless the table of
  second names in src/cli/README.md says which command it is;
- a second name that the table names shows the help of the command it is, and the two are
  built from one help line in the sources;
- the files of src/cli/ that read the process's environment themselves are exactly those that
  the "Environment" bullet of src/cli/README.md names, and those that write to the process's
  streams themselves (the argument parser's endings included) those that its "Process
  streams" bullet names; the commands that use sdk_error_map are those its layout names;
- the files of src/cli/ that build an HTTP client without the context's transport are those
  that its "HTTP" bullet names, and the headers of src/sdk/ that declare calls that send are
  those that its "Which road" bullet names, as making whole requests or as sending requests
  built elsewhere; what that bullet says the library offers for the rest sends nothing;
- the files of src/ that write to standard error past its one channel are those that the
  opening comment of src/support/term/terminal.hpp names;
- the root README's way to run one unit test builds the unit-test binary first, with a
  target that exists; its package lists are the Makefile's, and its figures of the plain build
  (steps, sizes) hold within a band where a build configured as `make` configures it is at
  hand.

QM_SOURCE_DIR chooses the tree and QM_BIN the binary, so the check also runs against an
older checkout and its build."""

from __future__ import annotations

import ast
import functools
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path
from typing import Callable

from qmtest import REPO_ROOT, qm_binary

ROOT = Path(os.environ.get("QM_SOURCE_DIR") or REPO_ROOT)
CLI = ROOT / "src" / "cli"
COMMANDS = CLI / "commands"
CLI_README = CLI / "README.md"
README = ROOT / "README.md"

CODE_SPAN = re.compile(r"`([^`]+)`")
PATH_CHARS = re.compile(r"[\w.{},*/-]+", re.ASCII)
PATH_END = re.compile(r"\.(hpp|cpp|py|md|\*|\{[\w,]+\})$")
QM_WORDS = re.compile(r"(?:^|[\s(`])qm((?: [a-z][a-z0-9-]*)+)")


def section(text: str, heading: str) -> str:
    """The text under `## heading`, up to the next heading of that level."""
    start = text.index(f"\n## {heading}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end != -1 else len(text)]


def without_fences(text: str) -> str:
    return re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)


def fenced_lines(text: str) -> list[str]:
    return [line for block in re.findall(r"^```[^\n]*\n(.*?)^```$", text, flags=re.S | re.M)
            for line in block.splitlines()]


def blocks(text: str) -> list[str]:
    """Paragraphs, bullets and table rows, each on its own."""
    out: list[str] = []
    for para in re.split(r"\n\s*\n", without_fences(text)):
        current: list[str] = []
        for line in para.splitlines():
            if line.startswith(("- ", "|")) and current:
                out.append("\n".join(current))
                current = []
            current.append(line)
            if line.startswith("|"):
                out.append("\n".join(current))
                current = []
        if current:
            out.append("\n".join(current))
    return out


def expand_braces(name: str) -> list[str]:
    m = re.search(r"\{([^{}]*)\}", name)
    if not m:
        return [name]
    return [x for alt in m.group(1).split(",")
            for x in expand_braces(name[:m.start()] + alt + name[m.end():])]


def spans(text: str) -> list[str]:
    """The code spans of `text`, a line break in one read as a space."""
    return [" ".join(span.split()) for span in CODE_SPAN.findall(text)]


def sentences(text: str) -> list[str]:
    return re.split(r"(?<=[.;])\s+(?=[A-Z`(])", " ".join(text.split()))


def looks_like_path(span: str) -> bool:
    if not PATH_CHARS.fullmatch(span) or span.startswith(("/", "~", ".")) or "foo" in span:
        return False
    return "/" in span or bool(PATH_END.search(span))


def found_at(base: Path, name: str) -> list[Path]:
    if name.endswith("/"):
        return [base / name] if (base / name).is_dir() else []
    if "*" in name:
        return sorted(base.glob(name))
    return [base / name] if (base / name).exists() else []


def named_paths(text: str) -> tuple[list[str], set[Path]]:
    """What the backticked paths of `text` name in the tree, and those that name nothing. A
    name is looked for in the folders of the other paths of its paragraph, bullet or table
    row (those named with a folder in them: `commands/sbx/shared/` makes `wait.*` its
    `wait.*`), then under src/cli/, src/, the root and src/cli/commands/."""
    missing: list[str] = []
    named: set[Path] = set()
    static = [CLI, ROOT / "src", ROOT]
    for block in blocks(text):
        names = [n for span in spans(block) if looks_like_path(span) for n in expand_braces(span)]
        near: list[Path] = []
        for name in names:
            if "/" in name:
                for hit in next((h for b in static if (h := found_at(b, name))), [])[:1]:
                    near.append(hit if hit.is_dir() else hit.parent)
        for name in names:
            hits = next((h for b in near + static + [COMMANDS] if (h := found_at(b, name))), [])
            if not hits:
                missing.append(f"{name!r} in: {block.strip()[:100]}…")
            named.update(hits)
    return missing, named


def table_rows(text: str, header: str) -> list[list[str]]:
    """The rows of the table whose header line starts with `header`, as lists of cells."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows


# ---- commands


@functools.cache
def qm_help(path: tuple[str, ...]) -> tuple[int, str]:
    r = subprocess.run([str(qm_binary()), *path, "--help"], capture_output=True, text=True,
                       timeout=60, stdin=subprocess.DEVNULL, env={**os.environ, "TERM": "dumb"})
    return r.returncode, r.stdout


def usage_words(path: tuple[str, ...]) -> tuple[str, ...] | None:
    """The command's own name path as its usage line gives it (aliases and prefixes made
    whole), or None when `qm PATH --help` is no command's help."""
    status, out = qm_help(path)
    m = re.search(r"^Usage: qm((?: [a-z][a-z0-9-]*)*)", out, re.M)
    if status != 0 or not m:
        return None
    return tuple(m.group(1).split())


def command_path(words: list[str]) -> tuple[str, ...]:
    """The longest command named by the leading words."""
    path: tuple[str, ...] = ()
    for word in words:
        # A command without subcommands takes the words after it as its arguments: `qm deploy
        # hello --help` would run the deploy, not print help.
        if word == "help" or (path and not subcommands(path)):
            break
        named = usage_words(path + (word,))
        if named is None or len(named) != len(path) + 1:
            break
        path = named
    return path


def subcommands(path: tuple[str, ...]) -> list[tuple[str, ...]]:
    m = re.search(r"^Commands:\n(.*?)(?:\n\n|\Z)", qm_help(path)[1], re.S | re.M)
    if not m:
        return []
    names = [line.split()[0] for line in m.group(1).splitlines() if line.strip()]
    return [path + (name,) for name in names if name != "help"]


def pure_group(path: tuple[str, ...]) -> bool:
    return bool(re.search(r"^Usage: .*<COMMAND>", qm_help(path)[1], re.M))


def home(path: tuple[str, ...]) -> Path:
    return COMMANDS.joinpath(*[w.replace("-", "_") for w in path])


def has_own_files(path: tuple[str, ...]) -> bool:
    pair = all(home(path).with_suffix(s).is_file() for s in (".hpp", ".cpp"))
    return pair or (pure_group(path) and home(path).is_dir())


def second_names() -> list[tuple[tuple[str, ...], tuple[str, ...], bool]]:
    """The table of commands with a second name: (name, the command it is, prefix or not)."""
    out = []
    text = CLI_README.read_text()
    if "\n| command | is |" not in text:
        return out
    for row in table_rows(text, "| command | is |"):
        left, right = (CODE_SPAN.fullmatch(cell) for cell in row[:2])
        assert left and right, row
        prefix = left.group(1).endswith(" …")
        words = [tuple(m.group(1).removesuffix(" …").split()[1:]) for m in (left, right)]
        out.append((words[0], words[1], prefix))
    return out


def readme_commands() -> set[tuple[str, ...]]:
    texts = [README.read_text(), CLI_README.read_text()]
    pieces = [span for t in texts for span in spans(without_fences(t))]
    pieces += [line for t in texts for line in fenced_lines(t)]
    paths = set()
    for piece in pieces:
        for m in QM_WORDS.finditer(piece):
            path = command_path(m.group(1).split())
            if path:
                paths.add(path)
    return paths


class CommandFiles(unittest.TestCase):
    def test_every_command_has_a_file_of_its_name(self):
        names = second_names()
        roots = {()} | readme_commands() | {p for n, i, _ in names for p in (n, i)}
        seen: set[tuple[str, ...]] = set()
        todo = sorted(roots)
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            todo += subcommands(path)
        seen.discard(())
        self.assertGreater(len(seen), 50, "the help listings were not read")

        def at_home(path: tuple[str, ...], depth: int = 0) -> bool:
            if has_own_files(path):
                return True
            for name, same, prefix in names:
                if depth < 3 and (path == name or prefix and path[:len(name)] == name):
                    return at_home(same + path[len(name):], depth + 1)
            return False

        astray = sorted(" ".join(p) for p in seen if not at_home(p))
        self.assertEqual(astray, [], "commands without a file pair of their name under "
                         "src/cli/commands/ and without a line in src/cli/README.md's table "
                         "of second names")

    def test_the_second_names_are_commands(self):
        for name, same, prefix in second_names():
            for path in (name, same):
                if path:
                    self.assertEqual(usage_words(path), path, f"`qm {' '.join(path)}`")


# ---- the help of second names


def below(path: tuple[str, ...]) -> list[tuple[str, ...]]:
    """The commands that the help listings show under `path`, at every depth."""
    found = []
    for sub in subcommands(path):
        found += [sub] + below(sub)
    return found


def help_pairs() -> list[tuple[tuple[str, ...], tuple[str, ...]]]:
    """(a command under a second name, the same command under its first) for every row of the
    table: the named command itself, or for a row that ends in "…" every command below it (the
    groups themselves have help lines of their own). A command whose second name is a word
    under it (`qm ls ls`) is read the same with it or without, but the word has a help of its
    own."""
    pairs = []
    for name, same, prefix in second_names():
        if not prefix and len(name) > len(same) and name[:len(same)] == same:
            continue
        for path in below(name) if prefix else [name]:
            pairs.append((path, same + path[len(name):]))
    return pairs


def string_literals(source: str) -> list[str]:
    """The texts of the C++ string literals of `source`, adjacent ones joined as the compiler
    joins them."""
    token = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"'
                       r"|'(?:\\.|[^'\\\n])*'|(\S)", re.S)
    texts: list[str] = []
    joining = False
    for m in token.finditer(source):
        if m.group(2) is not None or m.group(3) is not None:
            if m.group(2) is not None:
                piece = m.group(2)
            else:
                try:
                    piece = ast.literal_eval('"' + m.group(3) + '"')
                except (SyntaxError, ValueError):
                    piece = m.group(3)
            if joining:
                texts[-1] += piece
            else:
                texts.append(piece)
            joining = True
        elif m.group(4) is not None:
            joining = False
    return texts


class SecondNameHelp(unittest.TestCase):
    def test_a_second_name_shows_the_help_of_the_command_it_is(self):
        pairs = help_pairs()
        self.assertGreater(len(pairs), 10, "the table of second names was not read")
        for path, same in pairs:
            with self.subTest(path=" ".join(path)):
                status, text = qm_help(path)
                self.assertEqual(status, 0)
                usage = re.compile(rf"^Usage: qm {re.escape(' '.join(path))}(?= |$)", re.M)
                self.assertRegex(text, usage)
                as_first = usage.sub(f"Usage: qm {' '.join(same)}", text, count=1)
                self.assertEqual(as_first, qm_help(same)[1])

    def test_each_help_line_of_a_second_name_is_written_once(self):
        literals: dict[str, int] = {}
        for f in CLI.rglob("*.[ch]pp"):
            for text in string_literals(f.read_text()):
                literals[text] = literals.get(text, 0) + 1
        for path, same in help_pairs():
            line = qm_help(path)[1].split("\n", 1)[0]
            self.assertTrue(line, " ".join(path))
            self.assertEqual(literals.get(line, 0), 1,
                             f"`qm {' '.join(path)}` and `qm {' '.join(same)}` should take their "
                             f"help line {line!r} from one place in src/cli/")


# ---- paths and lists


class NamedPaths(unittest.TestCase):
    def test_paths_the_texts_name_exist(self):
        text = CLI_README.read_text() + "\n\n" + section(README.read_text(),
                                                        "How the code is laid out")
        self.assertEqual(named_paths(text)[0], [])

    def test_every_folder_of_the_command_layer_is_named(self):
        named = named_paths(CLI_README.read_text())[1]
        unnamed = [str(d.relative_to(CLI)) for d in sorted(CLI.rglob("*")) if d.is_dir()
                   and not any(p == d or d in p.parents for p in named)]
        self.assertEqual(unnamed, [], "folders of src/cli/ that src/cli/README.md never names")

    def test_group_lists_are_where_the_table_says(self):
        rows = table_rows(CLI_README.read_text(), "| group | list | file |")
        self.assertGreater(len(rows), 5)
        for row in rows:
            lists = [s.removesuffix("()") for s in spans(row[1])]
            files = spans(row[2])
            files = [f if "/" in f or i == 0 else str(Path(files[0]).parent / f)
                     for i, f in enumerate(files)]
            if len(files) == 1:
                files *= len(lists)
            self.assertEqual(len(lists), len(files), row)
            for name, file in zip(lists, files):
                source = CLI / file
                self.assertTrue(source.is_file(), row)
                self.assertTrue(re.search(rf"\b{name}\(\) \{{", source.read_text()),
                                f"no {name}() in {file}")


# ---- the environment


def code_only(source: str) -> str:
    """C++ source without comments, string literals and character literals."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                         r"|'(?:\\.|[^'\\\n])*'", re.S)
    return pattern.sub(" ", source)


# Words that take parentheses but name no function.
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof",
                 "alignas", "decltype", "noexcept", "requires", "static_assert", "co_return",
                 "co_await", "co_yield", "defined"}
NAME_AND_PARENTHESIS = re.compile(r"\b((?:\w+::)*~?\w+)\s*\(")
# What stands between a definition's parameters and its body.
BEFORE_BODY = re.compile(r"\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?"
                         r"(?:->[^{};()]*(?:\([^{};()]*\)[^{};()]*)?)?\{")
BRACKETS = re.compile(r"[(){}]")


def matching(code: str, start: int) -> int:
    """Where the bracket that the one at `start` opens closes, or -1."""
    depth = 0
    for m in BRACKETS.finditer(code, start):
        depth += 1 if m.group() in "({" else -1
        if depth == 0:
            return m.start()
    return -1


def definition_spans(code: str) -> list[tuple[str, int, int]]:
    """(name without its qualifiers, start and end of the body) of each function that `code`
    (without comments and literals) defines."""
    found = []
    for m in NAME_AND_PARENTHESIS.finditer(code):
        name = m.group(1).rsplit("::", 1)[-1]
        close = matching(code, m.end() - 1)
        if name in NOT_FUNCTIONS or close < 0:
            continue
        body = BEFORE_BODY.match(code, close + 1)
        end = matching(code, body.end() - 1) if body else -1
        if end > 0:
            found.append((name, body.end(), end))
    return found


def definitions(code: str) -> dict[str, list[str]]:
    """The bodies of the functions that `code` defines, by name (overloads and members of every
    class together)."""
    out: dict[str, list[str]] = {}
    for name, start, end in definition_spans(code):
        out.setdefault(name, []).append(code[start:end])
    return out


def declarations(code: str) -> str:
    """`code` with the bodies of its functions blanked out."""
    chars = list(code)
    for _, start, end in definition_spans(code):
        chars[start:end] = " " * (end - start)
    return "".join(chars)


def calls(names: set[str]) -> re.Pattern:
    """Calls of the functions named, not of an object's members of those names (`x.name(`)."""
    alternatives = "|".join(sorted(map(re.escape, names))) or "(?!)"
    return re.compile(rf"(?<![\w.>])(?:\w+::)*(?:{alternatives})\s*(?:<[^;(){{}}]*>)?\(")


@functools.cache
def source_definitions(path: Path) -> dict[str, list[str]]:
    return definitions(code_only(path.read_text()))


def reaching(files: list[Path], does: Callable[[str], bool]) -> set[str]:
    """The functions defined in `files` whose bodies do what `does` finds, themselves or through
    another of them."""
    bodies: dict[str, list[str]] = {}
    for f in files:
        for name, found in source_definitions(f).items():
            bodies.setdefault(name, []).extend(found)
    names: set[str] = set()
    while True:
        call = calls(names)
        more = {name for name, found in bodies.items() if name not in names
                and any(does(body) or call.search(body) for body in found)}
        if not more:
            return names
        names |= more


class Environment(unittest.TestCase):
    def test_only_the_files_the_readme_names_read_the_process_environment(self):
        reads = re.compile(r"\b(getenv|secure_getenv|environ|process_env)\b")
        readers = {str(f.relative_to(CLI)) for f in CLI.rglob("*.[ch]pp")
                   if reads.search(code_only(f.read_text()))}
        bullet = next(b for b in blocks(CLI_README.read_text())
                      if b.startswith("- Environment:"))
        named = {span for span in spans(bullet) if span.endswith((".cpp", ".hpp"))}
        self.assertEqual(readers, named)


# ---- the process's streams


# Names that write to standard output or error, or wait for them, past a handler's `Io`.
STREAM_WRITES = re.compile(
    r"\b(?:stderr_write\w*|stderr_draw|stderr_flush\w*|stderr_end|stderr_finish|stderr_sink"
    r"|stderr_progress_sink|STDOUT_FILENO|STDERR_FILENO|stdout|stderr|std::cout|std::cerr"
    r"|std::clog|printf|puts|fputs|fwrite|putchar)\b")
# The transient and status lines of support/term go to standard error when given no sink.
DEFAULT_SINK_LINE = re.compile(r"\bwrite_(?:transient|status)_line\(")
# An exit flushes standard output and waits for standard error's queue (the channel's exit
# handler).
PROCESS_ENDS = re.compile(r"(?<![\w.>])(?:std::)?(?:exit|quick_exit)\s*\(")


def call_arguments(code: str, start: int) -> int:
    """The number of arguments of the call whose "(" is at `start`."""
    depth, count = 0, 1
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return count
        elif c == "," and depth == 1:
            count += 1
    return count


def writes_streams(code: str) -> bool:
    return bool(STREAM_WRITES.search(code) or PROCESS_ENDS.search(code)) or any(
        call_arguments(code, m.end() - 1) == 2 for m in DEFAULT_SINK_LINE.finditer(code))


@functools.cache
def parser_endings() -> set[str]:
    """The functions of the argument parser that write to the process's streams or end the
    process themselves (the help, the version, a usage error)."""
    support = ROOT / "src" / "support"
    return reaching([support / "args.hpp", *sorted((support / "args").glob("*.[ch]pp"))],
                    writes_streams)


class ProcessStreams(unittest.TestCase):
    def test_only_the_files_the_readme_names_write_to_the_process_streams(self):
        self.assertTrue(parser_endings(), "the argument parser's writes were not recognised")
        ended = calls(parser_endings())
        writers = {str(f.relative_to(CLI)) for f in CLI.rglob("*.[ch]pp")
                   if writes_streams(code := code_only(f.read_text())) or ended.search(code)}
        self.assertIn("io.cpp", writers, "the writes were not recognised")
        bullet = next(b for b in blocks(CLI_README.read_text())
                      if b.startswith("- Process streams:"))
        named = {span for span in spans(bullet) if span.endswith((".cpp", ".hpp"))}
        self.assertEqual(writers, named)

    def test_the_users_of_the_error_map_are_the_commands_the_readme_names(self):
        uses = re.compile(r"\b(?:map_git_sdk_error|map_cron_sdk_error|error_body_message)\b")
        users = set()
        for f in CLI.rglob("*.[ch]pp"):
            if f.name.startswith("sdk_error_map.") or not uses.search(code_only(f.read_text())):
                continue
            relative = f.relative_to(COMMANDS) if COMMANDS in f.parents else f.relative_to(CLI)
            users.add(relative.parts[0].split(".")[0].replace("_", "-"))
        self.assertIn("git", users, "the uses were not recognised")
        bullet = next(b for b in blocks(CLI_README.read_text()) if "`sdk_error_map.*`" in b)
        sentence = " ".join(bullet[bullet.index("`sdk_error_map.*`"):].split())
        sentence = sentence[:sentence.index(".", sentence.index("`sdk_error_map.*`") + 18)]
        named = {m.group(1) for span in spans(sentence)
                 if (m := re.fullmatch(r"qm ([a-z][a-z0-9-]*)(?: .*)?", span))}
        self.assertEqual(users, named)


# ---- HTTP clients


SDK = ROOT / "src" / "sdk"
BUILDS_CLIENT = re.compile(r"\bHttpClient::build\s*\(")


def client_builders() -> set[str]:
    """The functions of the client library and support that build an HTTP client."""
    files = sorted(SDK.rglob("*.[ch]pp")) + sorted((ROOT / "src" / "support").rglob("*.[ch]pp"))
    return reaching(files, lambda body: bool(BUILDS_CLIENT.search(body)))


class HttpClients(unittest.TestCase):
    def test_the_clients_built_without_the_contexts_transport_are_named(self):
        builds = calls(client_builders())
        through, own = set(), set()
        for f in CLI.rglob("*.[ch]pp"):
            for found in source_definitions(f).values():
                for body in found:
                    if BUILDS_CLIENT.search(body) or builds.search(body):
                        side = through if re.search(r"\bhttp_transport\b", body) else own
                        side.add(str(f.relative_to(CLI)))
        self.assertIn("http_client.cpp", through, "the clients built were not recognised")
        bullet = next(b for b in blocks(CLI_README.read_text()) if b.startswith("- HTTP:"))
        sentence = next((s for s in sentences(bullet) if "clients of their own" in s), "")
        named = {span for span in spans(sentence) if span.endswith(".cpp")}
        self.assertEqual(own, named, "files of src/cli/ that build an HTTP client without "
                         "`context.http_transport`, and those that the HTTP bullet names")


# ---- which road


# A parameter that takes a request the caller built.
REQUEST_PARAMETER = re.compile(r"\b(?:support::)?Request\b|\bRequestBuilder\b")


@functools.cache
def sdk_senders() -> set[str]:
    """The functions of the client library that send a request, themselves or through another."""
    return reaching(sorted(SDK.rglob("*.[ch]pp")),
                    lambda body: bool(re.search(r"(?:\.|->)send\s*\(", body)))


def sdk_headers_that_send() -> tuple[set[str], set[str]]:
    """The headers of the client library that declare a call that sends: those with one that
    makes its request itself, and the others, whose calls send a request built elsewhere."""
    call = calls(sdk_senders())
    whole, given = set(), set()
    for header in SDK.rglob("*.hpp"):
        code = declarations(code_only(header.read_text()))
        for m in call.finditer(code):
            parameters = code[m.end():matching(code, m.end() - 1)]
            side = given if REQUEST_PARAMETER.search(parameters) else whole
            side.add(str(header.relative_to(SDK)))
    return whole, given - whole


def sdk_headers_named(sentence: str) -> set[str]:
    """The headers of src/sdk/ that `sentence` names, a name without a folder in the folder
    named last (`sdk/artifact_storage/`: `repos.hpp`)."""
    folder, named = Path(), set()
    for span in spans(sentence):
        path = span.removeprefix("src/").removeprefix("sdk/")
        if not looks_like_path(span):
            continue
        if span.endswith("/") and (SDK / path).is_dir():
            folder = Path(path)
        elif path.endswith(".hpp"):
            named.add(str(Path(path) if "/" in path else folder / path))
    return named


class WhichRoad(unittest.TestCase):
    def test_the_headers_that_send_are_those_the_readme_names(self):
        whole, given = sdk_headers_that_send()
        self.assertIn("secrets.hpp", whole, "the calls that send were not recognised")
        self.assertIn("client.hpp", given, "the sending of a request built elsewhere was not "
                      "recognised")
        bullet = next(b for b in blocks(CLI_README.read_text()) if b.startswith("- Which road:"))
        said = sentences(bullet)
        makes = next((s for s in said if "makes whole requests" in s), "")
        sends = next((s for s in said if "built elsewhere" in s), "")
        self.assertEqual(sorted(whole), sorted(sdk_headers_named(makes)),
                         "the headers of src/sdk/ that make whole requests")
        self.assertEqual(sorted(given), sorted(sdk_headers_named(sends)),
                         "the headers of src/sdk/ that send requests built elsewhere")

        declared = "\n".join(declarations(code_only(h.read_text())) for h in SDK.rglob("*.hpp"))
        offered = [m.group(1) for span in spans(sends)
                   if (m := re.fullmatch(r"(?:sdk::)?([a-z_]\w*)", span))]
        self.assertTrue(offered, sends)
        for name in offered:
            with self.subTest(name):
                self.assertRegex(declared, rf"\b{name}\s*\(", "declared in no header of src/sdk/")
                self.assertFalse(name in sdk_senders(), f"{name} sends a request")


# ---- standard error's one channel


TERMINAL_HEADER = ROOT / "src" / "support" / "term" / "terminal.hpp"
# The channel's own files, which write what is queued.
CHANNEL = {"support/term/terminal.cpp", "support/term/terminal_writer.cpp"}
DIRECT_WRITE = re.compile(r"(?<![\w.>])(?:\w+::)*(?:write|write_all|writev|fwrite|fputs|fputc|putc"
                          r"|fprintf|vfprintf|dprintf)\s*\(")


def writes_standard_error_itself(code: str) -> bool:
    if re.search(r"\bstd::c(?:err|log)\b|\bperror\s*\(", code):
        return True
    return any(re.search(r"\b(?:STDERR_FILENO|stderr)\b", code[m.end():matching(code, m.end() - 1)])
               for m in DIRECT_WRITE.finditer(code))


class StandardErrorChannel(unittest.TestCase):
    def test_the_writes_past_the_channel_are_those_its_header_names(self):
        src = ROOT / "src"
        direct = {str(f.relative_to(src)) for f in src.rglob("*.[ch]pp")
                  if writes_standard_error_itself(code_only(f.read_text()))}
        self.assertIn("support/term/terminal.cpp", direct, "the writes were not recognised")
        text = TERMINAL_HEADER.read_text()
        named = set(re.findall(r"[\w/]+\.cpp", text[:text.index("#include")]))
        self.assertEqual(direct - CHANNEL, named, "files of src/ that write to standard error "
                         "past `stderr_write`, and those that terminal.hpp names")


# ---- one unit test


class UnitTestInstructions(unittest.TestCase):
    def test_one_unit_test_runs_after_its_binary_is_rebuilt(self):
        install = section(README.read_text(), "Install and build")
        bullet = next(b for b in blocks(install) if "build/tests/qm_unit_tests" in b)
        bullet = " ".join(bullet.split())
        sentence = next(s for s in sentences(bullet) if "`build/tests/qm_unit_tests" in s)
        words = spans(sentence)
        run = next(i for i, s in enumerate(words) if s.startswith("build/tests/qm_unit_tests"))
        cmake = (ROOT / "tests" / "CMakeLists.txt").read_text()
        makefile = (ROOT / "Makefile").read_text()
        self.assertIn("add_executable(qm_unit_tests", cmake)

        def builds_unit_tests(target: str) -> bool:
            return target == "qm_unit_tests" or bool(
                re.search(rf"add_dependencies\({target}\b[^)]*\bqm_unit_tests\b", cmake))

        def make_builds_unit_tests(rule: str, depth: int = 0) -> bool:
            """Whether `make RULE` builds the unit tests in build/, itself or through a rule
            it depends on."""
            m = re.search(rf"^{re.escape(rule)}:(.*)\n((?:\t.*\n)*)", makefile, re.M)
            self.assertIsNotNone(m, f"no `make {rule}` in the Makefile")
            built = re.findall(r"--build \$\(BUILD_DIR\).* --target (\w+)", m.group(2))
            return any(builds_unit_tests(t) for t in built) or depth < 4 and any(
                make_builds_unit_tests(r, depth + 1) for r in m.group(1).split())

        rebuilt = False
        for span in words[:run]:
            if m := re.fullmatch(r"cmake --build build (?:.* )?--target (\w+)", span):
                rebuilt |= builds_unit_tests(m.group(1))
            elif m := re.fullmatch(r"make ([\w-]+)", span):
                rebuilt |= make_builds_unit_tests(m.group(1))
        self.assertTrue(rebuilt, f"nothing builds build/tests/qm_unit_tests before: {sentence}")


# ---- what `make` installs and builds


def makefile_list(name: str) -> list[str]:
    text = (ROOT / "Makefile").read_text().replace("\\\n", " ")
    m = re.search(rf"^{name}\s*:?=(.*)$", text, re.M)
    assert m, f"no {name} in the Makefile"
    return m.group(1).split()


def install_text() -> str:
    return section(README.read_text(), "Install and build")


class Packages(unittest.TestCase):
    def test_the_package_lists_are_the_makefiles(self):
        for start, variable in (("- `make` installs", "BUILD_PACKAGES"),
                                ("- `make test` adds", "TEST_PACKAGES")):
            with self.subTest(variable):
                bullet = " ".join(next(b for b in blocks(install_text())
                                       if b.startswith(start)).split())
                lists = re.findall(r"\(((?:[a-z0-9][a-z0-9.+-]*, )+[a-z0-9][a-z0-9.+-]*)\)",
                                   bullet)
                self.assertEqual(len(lists), 1, bullet)
                named = lists[0].split(", ")
                self.assertEqual(len(named), len(set(named)), named)
                self.assertEqual(sorted(named), sorted(makefile_list(variable)))


class BuildFigures(unittest.TestCase):
    """The README's figures of the plain build are rounded: they drift a little with every
    change, so they are checked within a band, and only against a build of build/ configured
    as `make` configures it, with the compiler they were measured with."""

    BAND = 0.15

    def assertAbout(self, measured: float, stated: float, what: str):
        self.assertLessEqual(abs(measured - stated), self.BAND * stated,
                             f"{what}: {measured:.1f} measured, the README says about {stated}")

    def test_the_figures_of_the_plain_build_hold(self):
        text = " ".join(install_text().split())
        steps = re.search(r"`make` compiles the program only \(about (\d+) steps", text)
        sizes = re.search(r"`build/qm` is unstripped, with debug information \(about ([\d.]+) "
                          r"MiB\); `make install` installs it stripped \(about ([\d.]+) MiB\)",
                          text)
        self.assertTrue(steps and sizes, "the README's figures of the plain build were not found")
        build = ROOT / "build"
        cache = build / "CMakeCache.txt"
        compilers = sorted(build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake"))
        if not (cache.is_file() and (build / "qm").is_file() and compilers):
            self.skipTest("no plain build in build/")
        entries = dict(re.findall(r"^(\w+):[A-Z]+=(.*)$", cache.read_text(), re.M))
        compiler = compilers[-1].read_text()
        as_make = (entries.get("CMAKE_BUILD_TYPE", "") in ("", "RelWithDebInfo")
                   and entries.get("CMAKE_UNITY_BUILD", "ON").upper() in ("ON", "1", "TRUE")
                   and all(entries.get(o, "OFF").upper() in ("OFF", "0", "FALSE")
                           for o in ("QM_SANITIZE", "QM_TSAN", "QM_FUZZ"))
                   and entries.get("CMAKE_GENERATOR") == "Ninja"
                   and 'CMAKE_CXX_COMPILER_ID "GNU"' in compiler
                   and 'CMAKE_CXX_COMPILER_VERSION "12.' in compiler)
        if not as_make:
            self.skipTest("build/ is not configured as `make` configures it, with g++ 12")

        ninja = entries.get("CMAKE_MAKE_PROGRAM") or "ninja"
        commands = subprocess.run([ninja, "-C", str(build), "-t", "commands", "qm"],
                                  capture_output=True, text=True, check=True, timeout=120)
        self.assertAbout(len(commands.stdout.splitlines()), int(steps.group(1)), "steps")

        mib = 1 << 20
        self.assertAbout((build / "qm").stat().st_size / mib, float(sizes.group(1)), "build/qm")
        with tempfile.TemporaryDirectory() as tmp:
            stripped = Path(tmp) / "qm"
            subprocess.run(["strip", "-o", str(stripped), str(build / "qm")], check=True,
                           timeout=300)
            self.assertAbout(stripped.stat().st_size / mib, float(sizes.group(2)),
                             "the stripped qm")


if __name__ == "__main__":
    unittest.main()
