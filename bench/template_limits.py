"""Times the template engine on long strings, large collections, loops and runaway templates,
beside jinja2, case by case in one run.

Each case is a template and its variables: sizes are variables, so that jinja2 cannot work
the expression out when it compiles the template and the render does the work in both
engines. Each engine runs each case in a child of its own under a 2 GiB address-space limit:
qm's engine through tests/tools/template_batch --time, jinja2 (Debian's, under
/usr/bin/python3) in the same way. A child compiles once and renders three times (fewer once
a render takes over two seconds) and gives the CPU seconds (user and system, which a loaded
machine spreads less than wall time) of the compile and of its best render, each alone (not
the child's start, nor Python's import), what the render gave, and its peak resident memory
(the child's VmHWM: the rusage figure would count this script's own memory, from before the
exec).

With --runs N, each case runs N times in each engine, the two alternating and taking turns
to go first, so that a change in the machine's load falls on both. A run's ratio is qm's
render over jinja2's in that run; the table gives per case the median render of each engine,
the median of the per-run ratios and their spread (the least and the greatest), the median
compiles, the greatest peak of each engine over the runs, what each render gave (up to 24
characters, or its error) and the machine's load average as the case began. An engine that
does not end within the time-out is not run again for that case. The machine (CPU model,
cores, load average), the engines' versions and qm's build come first; the cases whose
median ratio is above 2 are listed last.

    cmake --build build --target template_batch
    /usr/bin/python3 bench/template_limits.py [--runs 5] [--tool PATH] [--cases 1-5,9]
        [--raw FILE] [FIRST [LAST]]

The tool is build-bench/tests/template_batch when built (the Release build of `make bench`),
else build/tests/template_batch. FIRST and LAST (counted from 1), or --cases, run some of
the cases; --raw writes every run's figures as JSON.
"""

import argparse
import json
import os
import pathlib
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import measure  # noqa: E402

LIMIT = 2 << 30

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
    # Common idioms: a list built with `+` on a namespace (and with append, beside it), an
    # `if` in a long loop, and a macro that calls itself twice a level.
    ("{% set ns = namespace(l=[]) %}{% for x in range(n) %}{% set ns.l = ns.l + [x] %}"
     "{% endfor %}{{ ns.l|length }}", {"n": 10**4}),
    ("{% set ns = namespace(l=[]) %}{% for x in range(n) %}{% set ns.l = ns.l + [x] %}"
     "{% endfor %}{{ ns.l|length }}", {"n": 2 * 10**4}),
    ("{% set l = [] %}{% for x in range(n) %}{% set _ = l.append(x) %}{% endfor %}"
     "{{ l|length }}", {"n": 2 * 10**4}),
    ("{% for i in range(n) %}{% if i == 5 %}y{% endif %}{% endfor %}", {"n": 10**7}),
    ("{% for i in range(n) %}{% if false %}y{% endif %}{% endfor %}", {"n": 10**7}),
    ("{% macro f(n) %}{% if n %}{{ f(n - 1) }}{{ f(n - 1) }}{% else %}x{% endif %}"
     "{% endmacro %}{{ f(n) }}", {"n": 20}),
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


# Compiles once and renders three times, each timed alone, without Python's start and
# import; gives the times, the start of what the render gave and the peak memory.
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
peak = 0
with open("/proc/self/status") as f:
    for line in f:
        if line.startswith("VmHWM:"):
            peak = int(line.split()[1])
print(json.dumps([compile_time, best, out, peak]))
"""


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def failed(text):
    return {"compile": None, "render": None, "gives": text, "peak_kib": None, "ended": False}


def run_qm(tool, source, variables, timeout):
    text = json.dumps(variables).encode()
    data = b"%d %d\n" % (len(source.encode()), len(text)) + source.encode() + text
    with tempfile.TemporaryFile() as fin, tempfile.TemporaryFile() as fout:
        fin.write(data)
        fin.seek(0)
        child = subprocess.Popen([tool, "--time"], stdin=fin, stdout=fout,
                                 stderr=subprocess.DEVNULL, preexec_fn=limit)
        try:
            status = child.wait(timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            return failed(f"no end in {timeout} s")
        fout.seek(0)
        reply = fout.read(400).decode(errors="replace").split("\n", 1)
    if status < 0:
        return failed(f"signal {-status}")
    head = reply[0].split()
    if len(head) != 5:
        return failed("no reply")
    body = reply[1] if len(reply) > 1 else ""
    shown = body[:24] if head[0] == "ok" else body.replace(" (in t:1)", "")[:44]
    return {"compile": float(head[2]), "render": float(head[3]), "gives": shown,
            "peak_kib": int(head[4]), "ended": True}


def run_jinja2(source, variables, timeout):
    try:
        done = subprocess.run(["/usr/bin/python3", "-c", JINJA2, source],
                              input=json.dumps(variables), capture_output=True, text=True,
                              timeout=timeout, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return failed(f"no end in {timeout} s")
    if done.returncode != 0 or not done.stdout.strip():
        return failed("failed: " + (done.stderr.strip().splitlines() or ["?"])[-1][:40])
    compile_time, render, gives, peak = json.loads(done.stdout)
    return {"compile": compile_time, "render": render, "gives": gives, "peak_kib": peak,
            "ended": True}


def seconds(t):
    if t is None:
        return ""
    if t < 0.01:
        return f"{t * 1000:.2f} ms"
    if t < 1:
        return f"{t * 1000:.1f} ms"
    return f"{t:.2f} s"


def megabytes(kib):
    return "" if kib is None else f"{kib / 1024:.0f} MiB"


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", "\\n")


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def default_tool():
    for build in ("build-bench", "build"):
        tool = HERE.parent / build / "tests/template_batch"
        if tool.exists():
            return str(tool)
    return "build/tests/template_batch"


def chosen(text, count):
    """Case numbers from a list such as 1-5,9,40- (counted from 1)."""
    numbers = []
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        low = int(first) if first else 1
        high = (int(last) if last else count) if dash else low
        numbers.extend(range(max(low, 1), min(high, count) + 1))
    return numbers


def shown_source(source):
    if "\n" in source:
        return f"{source.count(chr(10)) + 1} lines: " + source.split("\n", 1)[0][:50] + "..."
    return source if len(source) < 70 else source[:67] + "..."


def shown_variables(variables):
    return ", ".join(f"{k}={v}" if isinstance(v, int) else f"{k}: {len(v):,} items"
                     if isinstance(v, list) else f"{k}: {len(v)} characters"
                     for k, v in variables.items())


def run_case(tool, source, variables, runs, timeout):
    """Runs a case `runs` times in each engine, alternating, and gives each engine's runs."""
    engines = {"qm": lambda: run_qm(tool, source, variables, timeout),
               "jinja2": lambda: run_jinja2(source, variables, timeout)}
    results = {"qm": [], "jinja2": []}
    for turn in range(runs):
        order = ["qm", "jinja2"] if turn % 2 == 0 else ["jinja2", "qm"]
        for name in order:
            if results[name] and not results[name][-1]["ended"]:
                continue
            results[name].append(engines[name]())
    return results


def summarise(results):
    qm, j2 = results["qm"], results["jinja2"]
    ratios = [a["render"] / b["render"] for a, b in zip(qm, j2)
              if a["render"] is not None and b["render"]]
    return {
        "qm_render": median(r["render"] for r in qm),
        "jinja2_render": median(r["render"] for r in j2),
        "qm_compile": median(r["compile"] for r in qm),
        "jinja2_compile": median(r["compile"] for r in j2),
        "qm_peak_kib": max((r["peak_kib"] for r in qm if r["peak_kib"]), default=None),
        "jinja2_peak_kib": max((r["peak_kib"] for r in j2 if r["peak_kib"]), default=None),
        "qm_gives": qm[-1]["gives"], "jinja2_gives": j2[-1]["gives"],
        "ratio": median(ratios), "ratio_min": min(ratios, default=None),
        "ratio_max": max(ratios, default=None), "pairs": len(ratios),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=default_tool())
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--cases", help="case numbers, such as 1-5,9,40-")
    parser.add_argument("--raw", help="write every run's figures to this file as JSON")
    parser.add_argument("first", nargs="?", type=int, default=1)
    parser.add_argument("last", nargs="?", type=int, default=len(CASES))
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"{args.tool}: not built (cmake --build build --target template_batch)")
    numbers = (chosen(args.cases, len(CASES)) if args.cases
               else range(args.first, min(args.last, len(CASES)) + 1))
    import jinja2
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print(f"Machine at the start ({started}): {measure.machine()}")
    print(f"jinja2 {jinja2.__version__}, Python {platform.python_version()}; qm's engine: "
          f"{args.tool} ({measure.build_of(args.tool)}); {args.runs} runs a case, "
          "alternating\n")
    print("| # | template | variables | load | qm render | jinja2 render | render ratio "
          "| ratio spread | qm peak | jinja2 peak | qm compile | jinja2 compile | qm gives "
          "| jinja2 gives |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    raw, over = [], []
    for number in numbers:
        source, variables = CASES[number - 1]
        at = os.getloadavg()[0]
        results = run_case(args.tool, source, variables, args.runs, args.timeout)
        s = summarise(results)
        ratio = "" if s["ratio"] is None else f"{s['ratio']:.2f}"
        spread = ("" if s["ratio"] is None else
                  f"{s['ratio_min']:.2f} - {s['ratio_max']:.2f} ({s['pairs']})")
        print(f"| {number} | `{cell(shown_source(source))}` | {shown_variables(variables)} "
              f"| {at:.1f} | {seconds(s['qm_render'])} | {seconds(s['jinja2_render'])} "
              f"| {ratio} | {spread} | {megabytes(s['qm_peak_kib'])} "
              f"| {megabytes(s['jinja2_peak_kib'])} | {seconds(s['qm_compile'])} "
              f"| {seconds(s['jinja2_compile'])} | {cell(s['qm_gives'])} "
              f"| {cell(str(s['jinja2_gives']))} |", flush=True)
        if s["ratio"] is not None and s["ratio"] > 2:
            over.append(f"{number} ({s['ratio']:.2f}, {spread})")
        raw.append({"case": number, "source": source, "load": at, "summary": s,
                    "runs": results})
        if args.raw:
            with open(args.raw, "w", encoding="utf-8") as f:
                json.dump({"machine": measure.machine(), "tool": args.tool,
                           "build": measure.build_of(args.tool),
                           "started": started, "cases": raw}, f, indent=1)
    print(f"\nMachine at the end ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}): "
          f"{measure.machine()}")
    print("Median render ratio above 2: " + ("; ".join(over) if over else "none") + ".")


if __name__ == "__main__":
    sys.exit(main())
