#!/usr/bin/python3
"""Renders generated templates with qm's engine and with jinja2, and reports where they differ.

    differential.py --tool build/tests/template_batch --seed 1 --count 100000 --jobs 2 \
        --report mismatches.md

Cases come from generate.py (case i of a seed is the same in any slice). Each is rendered by
the template_batch tool (qm's engine; one process a worker, restarted after a crash or a hang)
and by jinja2 in this process, with `jinja2.Environment()` defaults. They agree when the
outputs are equal, or when both fail (any error of qm against any jinja2 exception, at compile
or render). A case that differs is put into a kind: the tag of the chunk that differs alone
(else "combined"), and how it differs. The shortest case of each kind is its example.

With --check the exit status is 1 when a kind outside EXCLUSIONS shows up; it is 2 when
EXCLUSIONS does not name exactly the items of the README's list of what is left out, or puts
one of EXAMPLES under the wrong name.
Needs Debian's python3-jinja2 (3.1.2) and /usr/bin/python3.
"""
import argparse
import html
import json
import multiprocessing
import os
import pprint
import re
import resource
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate import generate, join  # noqa: E402

import jinja2  # noqa: E402

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src', 'support',
                      'template', 'README.md')

# How a mismatch shows each difference that src/support/template/README.md leaves out on purpose
# ("Left out, and why"), by the bold name that starts its item there. The names must be the
# README's, all of them (None where generated templates cannot show the difference), so that the
# two lists cannot drift apart. A mismatch that one explains is counted apart and does not fail
# --check. Each takes the template, qm's result and jinja2's, both (status, text), status "ok",
# "syntax", "render", "crash" or "hang".
ESCAPE = r'\|\s*(?:e|escape|forceescape)\b'
EXCLUSIONS = {
    'No loader': None,
    # Escaping an escaped value again, or what jinja2's Markup escapes in its other operands
    # (an escaped value in parentheses, then an operator or a method): the two agree once
    # every entity is unescaped.
    'No autoescape': lambda t, q, j: q[0] == j[0] == 'ok' and (
        len(re.findall(ESCAPE, t)) > 1 or
        re.search(ESCAPE + r'[^}]*?\)\s*(?:[+%]|\.\w+\()', t) is not None) and (
        unescaped(q[1]) == unescaped(j[1])),
    '64-bit integers': lambda t, q, j: j[0] == 'ok' and (
        'integer result out of range' in q[1] or 'integer literal is too large' in q[1]),
    # Where jinja2 runs out of time instead, depending on the machine's load, as well.
    'Size limits': lambda t, q, j: j[0] in ('ok', 'timeout') and re.search(
        r'result too large \(over \d+ MiB\)', q[1]) is not None,
    'Out of memory': lambda t, q, j: j[0] in ('ok', 'timeout') and q[0] == 'render' and (
        q[1].startswith('out of memory')),
    # jinja2 prints a generator (or reversed, …) object with its address.
    'Lazy results print as lists': lambda t, q, j: q[0] == j[0] == 'ok' and re.search(
        r'<[\w.]+ object (?:[\w.]+ )?at 0x', j[1]) is not None,
    'Range is a list': lambda t, q, j: q[0] == j[0] == 'ok' and re.search(
        r'\brange\(', j[1]) is not None,
    'Dict views are snapshots': None,
    'Character names from ICU': None,
    'No value holds itself': None,
    'No surrogates in output': lambda t, q, j: j[0] == 'ok' and q[0] in ('syntax', 'render') and (
        'a surrogate cannot be written as UTF-8' in q[1]),
    # Also where jinja2 folds a constant subscript (`[][:, 1]`) into an undefined value.
    'Slice in a tuple subscript': lambda t, q, j: j[0] == 'ok' and q[0] == 'syntax' and (
        'a slice in a tuple subscript' in q[1]),
    'No self': lambda t, q, j: j[0] == 'ok' and (
        (q[0] == 'ok' and re.search(r'\bself\b', t) is not None) or
        "'self' is undefined" in q[1]),
    # A float literal among the arguments, or a string indent.
    'Float widths in wordwrap and truncate': lambda t, q, j: re.search(
        r'(wordwrap|truncate)\([^()]*?(\d\.|\d[eE])|tojson\(\s*(indent\s*=\s*)?[\'"]',
        t) is not None,
    'No recursive loops or star arguments': None,
    'Failed lazy results print as generators': None,
    'No complex numbers': lambda t, q, j: j[0] == 'ok' and q[0] == 'render' and (
        'complex numbers are not supported' in q[1]),
    'No str.encode': lambda t, q, j: j[0] == 'ok' and q[0] == 'render' and (
        "'str object' has no attribute 'encode'" in q[1]),
    'No urlize': lambda t, q, j: j[0] == 'ok' and q[0] in ('syntax', 'render') and (
        "no filter named 'urlize'" in q[1]),
    # Python's pprint breaks a value over 80 columns after its commas, and a long string into
    # pieces, each quoted as it needs: jinja2 whose pprint writes on one line gives qm's
    # outcome exactly (the text, or what a filter after pprint makes of it).
    'Pprint on one line': lambda t, q, j, v: q[0] == j[0] == 'ok' and 'pprint' in t and (
        render_jinja(t, v, 5.0, ONE_LINE_ENV) == q),
    # `is sameas` of equal strings, or a NaN found equal to itself in a list.
    'Values have no identity': lambda t, q, j: q[0] == j[0] == 'ok' and re.search(
        r'sameas|\bnan\b', t, re.I) is not None,
    'Own random source': None,
    'Depth limits': None,
    'Work limits': None,
    'Width limit': None,
}


def unescaped(text):
    """The text with its HTML entities unescaped, again and again while that changes it."""
    while True:
        plain = html.unescape(text)
        if plain == text:
            return text
        text = plain


# Mismatches that must be put under an exclusion (or under none), checked before every run:
# the template, qm's result, jinja2's, and the exclusion's name.
EXAMPLES = [
    ("{{ 'x' * 2**30 }}", ('render', 'result too large (over 64 MiB) (in t:1)'), ('ok', 'x'),
     'Size limits'),
    ("{{ 'x' * 2**30 }}", ('render', 'result too large (over 64 MiB) (in t:1)'),
     ('timeout', 'jinja2 took over 5 s'), 'Size limits'),
    ('{{ range(2**32)|list|length }}', ('render', 'result too large (over 1024 MiB) (in t:1)'),
     ('timeout', 'jinja2 took over 5 s'), 'Size limits'),
    ("{{ 'x' * 2**30 }}", ('render', 'out of memory (in t:1)'),
     ('timeout', 'jinja2 took over 5 s'), 'Out of memory'),
    ("{{ '<'|e|e }}", ('ok', '&amp;lt;'), ('ok', '&lt;'), 'No autoescape'),
    ("{{ ('<'|e) + '>' }}", ('ok', '&lt;>'), ('ok', '&lt;&gt;'), 'No autoescape'),
    ("{{ '<'|e }}", ('ok', '&amp;lt;'), ('ok', '&lt;'), None),
    # pprint breaks a long string into pieces, each quoted by what it holds.
    ("{{ ('one two three four five six seven eight nine ten eleven' ~ ['apple', 'apple', "
     "'Banana', 'date'])|pprint }}",
     ('ok', '"one two three four five six seven eight nine ten eleven[\'apple\', \'apple\', '
      '\'Banana\', \'date\']"'),
     ('ok', '("one two three four five six seven eight nine ten eleven[\'apple\', \'apple\', "\n'
      ' "\'Banana\', \'date\']")'), 'Pprint on one line'),
    ("{{ ['one two three four five six seven eight nine ten eleven twelve', 'x' * 30]|pprint }}",
     ('ok', "['one two three four five six seven eight nine ten eleven twelve', '"
      + 'x' * 30 + "']"),
     ('ok', "['one two three four five six seven eight nine ten eleven twelve',\n '"
      + 'x' * 30 + "']"), 'Pprint on one line'),
    # What pprint on one line gives must be qm's text exactly.
    ("{{ ('a b c d e f g h i j k l m n o p q r s t u v w x y z 0 1 2 3 4 5 6 7 8 9 a b c d e f'"
     ")|pprint }}", ('ok', "'a b'"), ('ok', "('a b c d e f g h i j k l m n o p q r s t u v w x y z "
                                           "0 1 2 3 4 5 6 7 8 9 a b c d e '\n 'f')"), None),
    # The length of pprint's text over several lines is not that of one line.
    ("{{ ([1] * 30)|pprint|length }}", ('ok', '90'), ('ok', '119'), 'Pprint on one line'),
    ("{{ ([1] * 30)|pprint|length }}", ('ok', '91'), ('ok', '119'), None),
    ("{{ 'x' * 2**30 }}", ('render', 'integer result out of range (in t:1)'),
     ('timeout', 'jinja2 took over 5 s'), None),
]


def check_examples():
    """An error text when an example is not put where it belongs, else None."""
    wrong = [f'{t!r}: {excluded(t, q, j)} where {name}' for t, q, j, name in EXAMPLES
             if excluded(t, q, j) != name]
    return 'EXCLUSIONS put examples wrong: ' + '; '.join(wrong) if wrong else None


def readme_names(path=README):
    """The bold names that start the items of the README's "Left out, and why"."""
    with open(path, encoding='utf-8') as f:
        section = f.read().split('\n## Left out, and why\n', 1)[1].split('\n## ', 1)[0]
    return re.findall(r'^- \*\*(.+?)\.\*\*', section, re.M)


def check_exclusions():
    """An error text when EXCLUSIONS and the README's list differ, else None."""
    names = readme_names()
    missing = [n for n in names if n not in EXCLUSIONS]
    extra = [n for n in EXCLUSIONS if n not in names]
    if not missing and not extra:
        return None
    return ('EXCLUSIONS and the list in src/support/template/README.md differ: ' +
            '; '.join(filter(None, [missing and 'not in EXCLUSIONS: ' + ', '.join(missing),
                                    extra and 'not in the README: ' + ', '.join(extra)])))


JINJA_ENV = jinja2.Environment()
# jinja2 with pprint on one line, as qm writes it: Python's pprint at an endless width.
ONE_LINE_ENV = jinja2.Environment()
ONE_LINE_ENV.filters['pprint'] = lambda value: pprint.pformat(value, width=sys.maxsize)
KIND_TIMEOUT = 'hang'


class JinjaTimeout(BaseException):
    """Raised by the alarm; a BaseException, so that no jinja2 code catches it."""


def _alarm(signum, frame):
    raise JinjaTimeout()


def render_jinja(source, variables, timeout, env=JINJA_ENV):
    signal.signal(signal.SIGALRM, _alarm)
    signal.setitimer(signal.ITIMER_REAL, timeout)
    try:
        try:
            template = env.from_string(source)
        except Exception as e:  # noqa: BLE001 - a syntax error, or nesting too deep to compile
            return 'syntax', f'{type(e).__name__}: {e}'
        try:
            return 'ok', template.render(**variables)
        except Exception as e:  # noqa: BLE001 - any render failure counts as one
            return 'render', f'{type(e).__name__}: {e}'
    except JinjaTimeout:
        return 'timeout', f'jinja2 took over {timeout} s'
    except RecursionError as e:
        return 'render', f'RecursionError: {e}'
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


class Tool:
    """template_batch processes, fed cases in batches that fit a pipe's buffer, so that no
    write blocks and the answers stream back without a round trip a case."""

    BATCH_BYTES = 32 << 10

    def __init__(self, path, timeout, memory_mb):
        self.path, self.timeout, self.memory_mb = path, timeout, memory_mb
        self.proc = None
        self.buf = b''

    def _start(self):
        # prlimit, not a preexec_fn: that makes Python fork itself, slowly, at every restart.
        limit = str(self.memory_mb << 20) if self.memory_mb else 'unlimited'
        env = dict(os.environ)
        if not self.memory_mb:  # sanitized: the address space cannot be limited
            env['ASAN_OPTIONS'] = ':'.join(filter(None, [env.get('ASAN_OPTIONS'),
                                                         'hard_rss_limit_mb=2048']))
        self.proc = subprocess.Popen(['prlimit', f'--as={limit}:', self.path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.buf = b''

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def _take(self, n, deadline):
        """n bytes, or None at the deadline, or b'' at the end of the output."""
        fd = self.proc.stdout.fileno()
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return b''
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _take_line(self, deadline):
        fd = self.proc.stdout.fileno()
        while b'\n' not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return b''
            self.buf += chunk
        line, self.buf = self.buf.split(b'\n', 1)
        return line

    def _result(self):
        deadline = time.monotonic() + self.timeout
        head = self._take_line(deadline)
        if head is None:
            self.stop()
            return KIND_TIMEOUT, f'no result within {self.timeout} s'
        if not head:
            code = self.proc.wait()
            self.proc = None
            name = signal.Signals(-code).name if code < 0 else f'exit status {code}'
            return 'crash', f'the process ended: {name}'
        status, size = head.decode().split()
        body = self._take(int(size), deadline)
        if body is None or (not body and int(size)):
            self.stop()
            return KIND_TIMEOUT, 'output cut short'
        return status, body.decode(errors='surrogateescape')

    def render_many(self, cases):
        """[(status, text)] of [(source, vars)]."""
        requests = []
        for source, variables in cases:
            src, var = source.encode(), json.dumps(variables).encode()
            requests.append(f'{len(src)} {len(var)}\n'.encode() + src + var)
        results, i = [], 0
        while i < len(requests):
            if self.proc is None:
                self._start()
            j, size = i, 0
            while j < len(requests) and (j == i or size + len(requests[j]) <= self.BATCH_BYTES):
                size += len(requests[j])
                j += 1
            try:
                self.proc.stdin.write(b''.join(requests[i:j]))
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            while i < j:
                results.append(self._result())
                i += 1
                if self.proc is None:  # crashed or hung: the rest of the batch again
                    break
        return results

    def render(self, source, variables):
        return self.render_many([(source, variables)])[0]


def outcome_kind(q, j):
    """None when the two agree, else how they differ."""
    if j[0] == 'timeout':
        return 'jinja2 too slow (generator)'
    if q[0] in ('crash', KIND_TIMEOUT):
        return f'qm {q[0]}'
    if q[0] == 'ok' and j[0] == 'ok':
        return None if q[1] == j[1] else 'output differs'
    if q[0] != 'ok' and j[0] != 'ok':
        return None
    if q[0] == 'ok':
        return f'qm renders, jinja2 fails ({j[1].split(":")[0]})'
    return f'qm fails ({q[0]}), jinja2 renders'


def excluded(template, q, j, variables=None):
    """The exclusion that explains the mismatch, or None. A test of four arguments also takes
    the case's variables."""
    for name, test in EXCLUSIONS.items():
        if not test:
            continue
        if test.__code__.co_argcount == 4:
            if test(template, q, j, variables or {}):
                return name
        elif test(template, q, j):
            return name
    return None


def used_vars(source, variables):
    return {k: v for k, v in variables.items() if re.search(r'\b' + re.escape(k) + r'\b', source)}


class Worker:
    tool = None
    other = None
    args = None


def _init(args):
    Worker.args = args
    Worker.tool = Tool(args.tool, args.timeout, args.tool_memory_mb)
    if args.against:
        Worker.other = Tool(args.against, args.timeout, args.tool_memory_mb)
    # jinja2 may be asked for a huge string; only the soft limit, which the tool lifts again.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    sys.setrecursionlimit(1000)


def versions_kind(q, o):
    """None when two builds of qm's engine agree exactly, else how they differ."""
    if q == o:
        return None
    if q[0] in ('crash', KIND_TIMEOUT) or o[0] in ('crash', KIND_TIMEOUT):
        return f'{o[0]} before, {q[0]} now'
    if q[0] == o[0] == 'ok':
        return 'output differs'
    first = lambda r: r[1].split(' (in ', 1)[0] if r[0] != 'ok' else 'ok'  # noqa: E731
    return f'{o[0]} before ({first(o)[:60]}), {q[0]} now ({first(q)[:60]})'


def compare(source, variables):
    a = Worker.args
    q = Worker.tool.render(source, variables)
    if Worker.other:
        o = Worker.other.render(source, variables)
        return q, o, versions_kind(q, o)
    j = render_jinja(source, variables, a.timeout)
    return q, j, outcome_kind(q, j)


def run_slice(bounds):
    """Mismatches of cases [start, end) as dicts."""
    start, end = bounds
    cases = [generate(Worker.args.seed, i) for i in range(start, end)]
    sources = [join(chunks) for chunks, _ in cases]
    batch = [(src, v) for src, (_, v) in zip(sources, cases)]
    ours = Worker.tool.render_many(batch)
    theirs = Worker.other.render_many(batch) if Worker.other else [None] * len(batch)
    found = []
    for i, (chunks, variables), source, q, o in zip(range(start, end), cases, sources, ours,
                                                    theirs):
        if Worker.other:
            j, how = o, versions_kind(q, o)
        else:
            j = render_jinja(source, variables, Worker.args.timeout)
            how = outcome_kind(q, j)
        if how is None:
            continue
        tag = 'combined'
        example = (source, variables, q, j)
        if len(chunks) > 1:
            for ctag, text in chunks:
                q1, j1, how1 = compare(text, variables)
                if how1 == how:
                    tag, example = ctag, (text, variables, q1, j1)
                    break
        else:
            tag = chunks[0][0]
        src, var, q, j = example
        var = used_vars(src, var)  # a variable the template does not name cannot matter
        left_out = None if Worker.other else excluded(src, q, j, var)
        kind = f'left out: {left_out} ({how})' if left_out else f'{tag}: {how}'
        found.append({'case': i, 'kind': kind, 'excluded': left_out,
                      'template': src, 'vars': var, 'qm': q, 'jinja2': j})
    return end - start, found


def area(kind):
    """The part of the engine a kind most likely lies in."""
    if 'qm crash' in kind or 'qm hang' in kind:
        return 'crash or hang'
    tag = kind.split(': ')[0]
    if tag.startswith(('format:', 'set', 'block:with', 'combined')) or 'scope' in tag:
        return '% and .format, scoping'
    return 'filters, tests, methods, globals'


def cell(text):
    return text.replace('|', '\\|')


def write_report(path, kinds, done, args, elapsed):
    peer = f'the build {args.against}' if args.against else f'jinja2 {jinja2.__version__}'
    lines = [f'# Template differential: qm against {peer}', '',
             f'Seed {args.seed}, {done} of the cases {args.start}..{args.start + args.count - 1} ('
             f'{elapsed:.0f} s, {args.jobs} jobs). Re-run: `make template-diff SEED={args.seed} '
             f'START={args.start} N={args.count}`; one case: `tests/template/generate.py --seed {args.seed} --start '
             f'CASE -n 1`.', '']
    real = {k: v for k, v in kinds.items() if not v['excluded']}
    left = {k: v for k, v in kinds.items() if v['excluded']}
    lines.append(f'{len(real)} kinds of mismatch ({sum(v["count"] for v in real.values())} '
                 f'cases); {len(left)} kinds left out by the README\'s exclusions '
                 f'({sum(v["count"] for v in left.values())} cases).')
    lines += ['', '| kind | cases | area |', '|---|---|---|']
    for k, v in sorted(real.items(), key=lambda kv: -kv[1]['count']):
        lines.append(f'| {cell(k)} | {v["count"]} | {area(k)} |')
    for k, v in sorted(left.items(), key=lambda kv: -kv[1]['count']):
        lines.append(f'| {cell(k)} | {v["count"]} | - |')
    for k, v in sorted(kinds.items(), key=lambda kv: (bool(kv[1]['excluded']), -kv[1]['count'])):
        e = v['example']
        lines += ['', f'## {k}', '', f'{v["count"]} cases; example: case {e["case"]}', '', '```jinja',
                  e['template'], '```']
        if e['vars']:
            lines += ['vars: `' + json.dumps(e['vars'], ensure_ascii=False) + '`']
        lines += [f'- qm ({e["qm"][0]}): `{e["qm"][1]!r}`'[:600],
                  f'- {"before" if args.against else "jinja2"} ({e["jinja2"][0]}): '
                  f'`{e["jinja2"][1]!r}`'[:600]]
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tool', required=True, help='the template_batch binary')
    ap.add_argument('--seed', default='1')
    ap.add_argument('--start', type=int, default=0)
    ap.add_argument('--count', type=int, default=1000)
    ap.add_argument('--jobs', type=int, default=1)
    ap.add_argument('--timeout', type=float, default=5.0, help='seconds a case may take')
    ap.add_argument('--tool-memory-mb', type=int, default=2048,
                    help='address space of the tool; 0 for a sanitized build')
    ap.add_argument('--report', help='write the kinds found here (Markdown), also as it goes')
    ap.add_argument('--check', action='store_true', help='fail on a kind not excluded')
    ap.add_argument('--against', help='another template_batch (an earlier build) to compare '
                    'with instead of jinja2: every case where the two differ is reported')
    args = ap.parse_args()
    problem = check_exclusions() or check_examples()
    if problem:
        print(problem, file=sys.stderr)
        return 2
    step = 200
    slices = [(s, min(s + step, args.start + args.count))
              for s in range(args.start, args.start + args.count, step)]
    kinds, done, began, last_write = {}, 0, time.monotonic(), 0.0
    with multiprocessing.Pool(args.jobs, initializer=_init, initargs=(args,)) as pool:
        for n, found in pool.imap_unordered(run_slice, slices):
            done += n
            for m in found:
                k = kinds.setdefault(m['kind'], {'count': 0, 'excluded': m['excluded'], 'example': m})
                k['count'] += 1
                size = len(m['template']) + len(json.dumps(m['vars']))
                best = k['example']
                if size < len(best['template']) + len(json.dumps(best['vars'])):
                    k['example'] = m
            now = time.monotonic()
            if args.report and (now - last_write > 20 or done == args.count):
                write_report(args.report, kinds, done, args, now - began)
                last_write = now
    elapsed = time.monotonic() - began
    peer = 'before' if args.against else 'jinja2'
    real = {k: v for k, v in kinds.items() if not v['excluded']}
    print(f'{done} cases in {elapsed:.1f} s: {len(real)} kinds of mismatch, '
          f'{len(kinds) - len(real)} left out by the exclusions')
    for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]['count']):
        e = v['example']
        print(f'\n[{v["count"]}] {k}')
        print(f'  template: {e["template"]!r}')
        if e['vars']:
            print(f'  vars: {json.dumps(e["vars"], ensure_ascii=False)}')
        print(f'  qm: {e["qm"][0]} {e["qm"][1][:300]!r}')
        print(f'  {peer}: {e["jinja2"][0]} {e["jinja2"][1][:300]!r}')
    if args.report:
        write_report(args.report, kinds, done, args, elapsed)
    return 1 if args.check and real else 0


if __name__ == '__main__':
    sys.exit(main())
