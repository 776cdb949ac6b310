"""Times the template engine on long strings, large collections and runaway templates, beside
jinja2, in one run.

Each case is a template and its variables: sizes are variables, so that jinja2 cannot work
the expression out when it compiles the template and the render does the work in both
engines. Each engine runs each case in a child of its own under a 2 GiB address-space limit:
qm's engine through tests/tools/template_batch --time, jinja2 (Debian's, under
/usr/bin/python3) in the same way. Each compiles once and renders three times (fewer once a
render takes over two seconds). The table gives, per engine, the CPU seconds (user and
system, which a loaded machine spreads less than wall time) of the compile and of the best
render, alone (not the child's start); what the render gave (its output, up to 24
characters, or its error); qm's peak resident memory (the child's VmHWM: the rusage figure
would count this script's own memory, from before the exec); and the ratio of the two
renders. The machine and its load come first.

    cmake --build build --target template_batch
    /usr/bin/python3 bench/template_limits.py [--tool build/tests/template_batch] [FIRST [LAST]]

FIRST and LAST (counted from 1) run a slice of the cases.
"""

import argparse
import json
import os
import pathlib
import platform
import resource
import subprocess
import sys
import tempfile

LIMIT = 2 << 30
TIMEOUT = 120

HERE = pathlib.Path(__file__).resolve().parent
IMAGE = ("FROM python:3.11-slim AS quillmarsh-image\nWORKDIR /app\n"
         "ENV PIP_BREAK_SYSTEM_PACKAGES=1\nRUN pip install quillmarsh")
WORDS = ["w%d" % i for i in range(10**5)]
ROWS = [{"name": "app-%d" % i, "group": "g%d" % (i % 97), "port": 8000 + i}
        for i in range(50000)]


def long_string(op):
    return ("{{ (('a' * n)%s)|length }}" % op, {"n": 6 * 10**7})


# Ordinary templates first: the generated Dockerfile as `quillmarsh_image`, as
# `qm build-images --template` renders them.
CASES = [
    ((HERE / "template_bench.j2").read_text(), {"quillmarsh_image": IMAGE}),
    ((HERE.parent / "tests/template/dockerfiles/thousand_packages.j2").read_text(),
     {"quillmarsh_image": IMAGE}),
] + [long_string(op) for op in (
    "|reverse", "[1:]", "[::-1]", "[::2]", "|trim", ".strip()", ".split()", ".splitlines()",
    "|title", "|capitalize", "|truncate", "|wordwrap", "|indent", ".replace('', '')")] + [
    ("{{ range(n)|map('string')|unique|list|length }}", {"n": 10**5}),
    ("{{ words|unique|list|length }}", {"words": WORDS}),
    ("{% set d = {} %}{% for i in range(n) %}{% set _ = d.update({i: i}) %}{% endfor %}"
     "{{ d|length }}", {"n": 10**5}),
    ("{{ dict(range(2*n)|batch(2))|length }}", {"n": 10**5}),
    ("{% set d = dict(range(2*n)|batch(2)) %}{{ range(n)|select('in', d)|list|length }}",
     {"n": 10**5}),
    ("{{ dict(range(2*n)|batch(2))|dictsort|length }}", {"n": 10**5}),
    ("{% set d = dict(range(2*n)|batch(2)) %}{{ dict(d.items()) == d }}", {"n": 10**5}),
    ("{{ ('a' * n ~ 'b') in ('a' * (2*n)) }}", {"n": 5 * 10**6}),
    ("{% set ns = namespace(s='') %}{% for i in range(n) %}{% set ns.s = ns.s ~ 'x' %}"
     "{% endfor %}{{ ns.s|length }}", {"n": 2 * 10**5}),
    ("{{ range(n)|reverse|sort|length }}", {"n": 10**6}),
    ("{{ range(n)|map('string')|sort|length }}", {"n": 10**6}),
    ("{% set ns = namespace(a=[1]) %}{% for i in range(n) %}{% set ns.a = [ns.a, ns.a] %}"
     "{% endfor %}{{ ns }}", {"n": 60}),
    # A step a call, 100,000 times: each must not read the text built so far.
    ("{% set d = dict(range(2*n)|batch(2)) %}{% for i in range(0, 2*n, 2) %}"
     "{% set _ = d.pop(i) %}{% endfor %}{{ d|length }}", {"n": 10**5}),
    ("{% set ns = namespace(s='') %}{% for i in range(n) %}{% set ns.s = ns.s ~ 'x' %}"
     "{% endfor %}{{ ns.s|length }}", {"n": 10**5}),
    ("{% set ns = namespace(s='') %}{% for i in range(n) %}"
     "{% set ns.s = '%s%s' % (ns.s, 'x') %}{% endfor %}{{ ns.s|length }}", {"n": 10**5}),
    ("{% set ns = namespace(s='') %}{% for i in range(n) %}{% set ns.s = '{}x'.format(ns.s) %}"
     "{% endfor %}{{ ns.s|length }}", {"n": 10**5}),
    ("{% set ns = namespace(s='') %}{% for i in range(n) %}"
     "{% set ns.s = ns.s.upper() ~ 'x' %}{% endfor %}{{ ns.s|length }}", {"n": 10**5}),
    ("{% set ns = namespace(s='', n=0) %}{% for i in range(n) %}{% set ns.s = ns.s ~ 'é' %}"
     "{% set ns.n = ns.s|length %}{% endfor %}{{ ns.n }}", {"n": 10**5}),
    ("{% set s = 'x' * m %}{% for i in range(n) %}{% set _ = '%s' % s %}{% endfor %}"
     "{{ s|length }}", {"n": 10**5, "m": 50000}),
    ("{% for x in words %}{{ '%s' % x }}{% endfor %}", {"words": WORDS}),
    ("{{ rows|groupby('group')|list|length }}", {"rows": ROWS}),
    ("{{ range(n)|list|sum }}", {"n": 2 * 10**6}),
    # Ordinary work near the old limits, and text filters over many short lines.
    ("{% set s = 'ab' * n %}{{ s|first }}{{ s|last }}{{ s|max }} {{ s|unique|list }} "
     "{{ s|map('upper')|list|length }}", {"n": 10**6}),
    ("{% set c = namespace(i=0) %}{% for ch in 'ab' * n %}{% set c.i = c.i + 1 %}{% endfor %}"
     "{{ c.i }}", {"n": 10**6}),
    ("{{ range(n)|list|length }}", {"n": 5 * 10**6}),
    ("{{ ('x' * n).zfill(n + 1)|length }}", {"n": 2**25}),
    ("{{ ('<b>a</b> <!-- c --> ' * n)|striptags|length }}", {"n": 3 * 10**6}),
    ("{{ ('<' * n)|striptags|length }}", {"n": 10**6}),
    ("{{ ('a\\n' * n)|indent|length }}", {"n": 10**7}),
    ("{{ ('a b\\n' * n)|wordwrap(3)|length }}", {"n": 15 * 10**6}),
    ("{{ ('a ' * n)|wordwrap|length }}", {"n": 3 * 10**7}),
    # Runaways: each must end with an error long before memory or patience runs out.
    ("{% set d = {} %}{% for i in range(n) %}{% for j in range(n) %}"
     "{% set _ = d.update({i * n + j: 1}) %}{% endfor %}{% endfor %}{{ d|length }}",
     {"n": 10**4}),
    ("{{ range(n)|map('string')|sort|length }}", {"n": 10**7}),
    ("{{ ('ab ' * n).split()|map('list')|list|length }}", {"n": 10**7}),
    ("{{ ('ab ' * n).split()|batch(1)|list|length }}", {"n": 10**7}),
    ("{% for i in range(n) %}{% endfor %}x", {"n": 10**7}),
    ("{% macro f(n) %}{% if n %}{{ f(n - 1) }}{{ f(n - 1) }}{% else %}x{% endif %}"
     "{% endmacro %}{{ f(n) }}", {"n": 40}),
]

# Compiles once and renders once, each timed alone, without Python's start and import.
JINJA2 = """
import jinja2, json, sys, time
source, variables = sys.argv[1], json.loads(sys.stdin.read())
start = time.process_time()
template = jinja2.Environment().from_string(source)
compile_time = time.process_time() - start
best = None
for _ in range(3):
    start = time.process_time()
    try:
        out = template.render(**variables)[:24]
    except Exception as e:
        out = type(e).__name__
    took = time.process_time() - start
    best = took if best is None else min(best, took)
    if took > 2:
        break
print(json.dumps([compile_time, best, out]))
"""


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def run_qm(tool, source, variables):
    text = json.dumps(variables).encode()
    data = b"%d %d\n" % (len(source.encode()), len(text)) + source.encode() + text
    with tempfile.TemporaryFile() as fin, tempfile.TemporaryFile() as fout:
        fin.write(data)
        fin.seek(0)
        child = subprocess.Popen([tool, "--time"], stdin=fin, stdout=fout,
                                 stderr=subprocess.DEVNULL, preexec_fn=limit)
        try:
            status = child.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            status = child.wait()
        fout.seek(0)
        reply = fout.read(400).decode(errors="replace").split("\n", 1)
    if status < 0:
        return None, None, f"signal {-status}", "?"
    head = reply[0].split()
    if len(head) != 5:
        return None, None, "no reply", "?"
    body = reply[1] if len(reply) > 1 else ""
    shown = body[:24] if head[0] == "ok" else body.replace(" (in t:1)", "")[:44]
    return float(head[2]), float(head[3]), shown, int(head[4]) // 1024


def run_jinja2(source, variables):
    try:
        done = subprocess.run(["/usr/bin/python3", "-c", JINJA2, source],
                              input=json.dumps(variables), capture_output=True, text=True,
                              timeout=TIMEOUT, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return None, None, f"no end in {TIMEOUT} s"
    if done.returncode != 0 or not done.stdout.strip():
        return None, None, "failed: " + (done.stderr.strip().splitlines() or ["?"])[-1][:40]
    return tuple(json.loads(done.stdout))


def seconds(t):
    return "" if t is None else f"{t:.3f} s"


def cell(text):
    return text.replace("|", "\\|").replace("\n", "\\n")


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            model = next(line.split(":", 1)[1].strip() for line in f
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{platform.machine()}, {model}, {os.cpu_count()} cores"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/tests/template_batch")
    parser.add_argument("first", nargs="?", type=int, default=1)
    parser.add_argument("last", nargs="?", type=int, default=len(CASES))
    args = parser.parse_args()
    import jinja2
    print(f"Machine: {machine()}; load average {os.getloadavg()[0]:.1f} at the start; "
          f"jinja2 {jinja2.__version__}, Python {platform.python_version()}; "
          f"qm's engine: {args.tool}\n")
    print("| # | template | variables | qm compile | qm render | qm peak | qm gives "
          "| jinja2 compile | jinja2 render | jinja2 gives | render ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for number in range(args.first, args.last + 1):
        source, variables = CASES[number - 1]
        q_compile, q_render, q_gives, peak = run_qm(args.tool, source, variables)
        j_compile, j_render, j_gives = run_jinja2(source, variables)
        ratio = f"{q_render / j_render:.2f}" if q_render is not None and j_render else ""
        shown = source if len(source) < 70 else source[:67] + "..."
        if "\n" in source:
            shown = f"{source.count(chr(10)) + 1} lines: " + source.split("\n", 1)[0][:50] + "..."
        given = ", ".join(f"{k}={v}" if isinstance(v, int) else f"{k}: {len(v):,} items"
                          if isinstance(v, list) else f"{k}: {len(v)} characters"
                          for k, v in variables.items())
        print(f"| {number} | `{cell(shown)}` | {given} | {seconds(q_compile)} "
              f"| {seconds(q_render)} | {peak} MB | {cell(q_gives)} | {seconds(j_compile)} "
              f"| {seconds(j_render)} | {cell(str(j_gives))} | {ratio} |", flush=True)
    print(f"\nLoad average {os.getloadavg()[0]:.1f} at the end.")


if __name__ == "__main__":
    sys.exit(main())
