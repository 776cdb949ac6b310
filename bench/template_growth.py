"""Times how the template engine's lists and dicts grow, and where runaway templates end, in
several builds side by side (a change beside the build before it), and in jinja2 where a case
has a figure to compare with.

Each case is a template and its variables, rendered once in a child of its own under a 2 GiB
address-space limit: through each build's tests/template_batch --time 1, and through Debian's
jinja2 (/usr/bin/python3) for the cases marked so. A run gives the CPU seconds of the render
(user and system, without the child's start), the child's peak resident memory (VmHWM), its
minor page faults (from wait4: the render's, with the few thousand of the start) and what the
render gave. One render a child: what a runaway leaves in the heap would count in the next.

With --runs N each case runs N times in each build, the builds taking turns in an order that
rotates each run, so that a change in the machine's load falls on all of them. The table gives
per case and build the median render, the median of the per-run ratios to the first build's
render with their spread, the greatest peak, the median faults and what it gave. The machine
(CPU model, cores, load average) comes first and last; each build is named with its commit.

    /usr/bin/python3 bench/template_growth.py --runs 3 \\
        --build before=../template-prev/build-bench/tests/template_batch \\
        --build landed=/path/to/landed/build-bench/tests/template_batch \\
        --build now=build-bench/tests/template_batch [--cases 1-3,7] [--jinja2] [--raw FILE]

--jinja2 runs jinja2 beside them on the cases marked for it; --cases picks cases (counted
from 1). --limits 1-53 runs those cases of bench/template_limits.py (the ordinary templates,
long strings and large collections) instead, in the builds alone, each child rendering three
times and giving its best render, as template_limits.py does: a change must not make them
slower.
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import measure  # noqa: E402
import template_limits  # noqa: E402
from template_limits import cell, chosen, median, megabytes, seconds  # noqa: E402

LIMIT = 2 << 30

# (what, template, variables, run jinja2 too)
CASES = [
    ("runaway dict, 10^8 updates",
     "{% set d = {} %}{% for i in range(n) %}{% for j in range(n) %}"
     "{% set _ = d.update({i * n + j: 1}) %}{% endfor %}{% endfor %}{{ d|length }}",
     {"n": 10**4}, False),
    ("extend by range(50000), 100 times",
     "{% set l = [] %}{% for i in range(n) %}{% set _ = l.extend(range(m)) %}{% endfor %}"
     "{{ l|length }}", {"n": 100, "m": 50000}, True),
    ("range(n)|map('string')|list",
     "{{ range(n)|map('string')|list|length }}", {"n": 10**7}, True),
    ("6.5M short texts, every fourth kept, then 1,000-item lists for ever",
     "{% set t = range(n)|map('string')|list %}{% set k = t[::4] %}{% set t = 0 %}"
     "{% set l = [] %}{% for i in range(10**9) %}{% set _ = l.append(range(1000)|list) %}"
     "{% endfor %}{{ l|length }}", {"n": 6500000}, False),
    ("the same, texts appended and lists of zeros",
     "{% set t = [] %}{% for i in range(n) %}{% set _ = t.append(i|string) %}{% endfor %}"
     "{% set k = t[::4] %}{% set t = [] %}{% set l = [] %}{% for i in range(10**9) %}"
     "{% set _ = l.append([0] * 1000) %}{% endfor %}{{ l|length }}", {"n": 6500000}, False),
    ("ns.l + [(i, loop)] for ever",
     "{% set ns = namespace(l=[]) %}{% for i in range(10**9) %}"
     "{% set ns.l = ns.l + [(i, loop)] %}{% endfor %}{{ ns.l|length }}", {}, False),
    ("l.append((i, loop)) for ever",
     "{% set l = [] %}{% for i in range(10**9) %}{% set _ = l.append((i, loop)) %}"
     "{% endfor %}{{ l|length }}", {}, False),
    ("ns.l + [namespace(i=i)] for ever",
     "{% set ns = namespace(l=[]) %}{% for i in range(10**9) %}"
     "{% set ns.l = ns.l + [namespace(i=i)] %}{% endfor %}{{ ns.l|length }}", {}, False),
    ("ten million cyclers",
     "{% set l = [] %}{% for i in range(n) %}{% set _ = l.append(cycler(i)) %}{% endfor %}"
     "{{ l|length }}", {"n": 10**7}, False),
    ("numbers appended for ever",
     "{% set l = [] %}{% for i in range(10**9) %}{% set _ = l.append(i) %}{% endfor %}"
     "{{ l|length }}", {}, False),
    ("extend by range(10^6) for ever",
     "{% set l = [] %}{% for i in range(1000) %}{% set _ = l.extend(range(10**6)) %}"
     "{% endfor %}{{ l|length }}", {}, False),
    ("lists of 10,000 numbers appended for ever",
     "{% set l = [] %}{% for i in range(10**9) %}{% set _ = l.append(range(10000)) %}"
     "{% endfor %}{{ l|length }}", {}, False),
    ("sort of 10^7 texts",
     "{{ range(n)|map('string')|sort|length }}", {"n": 10**7}, False),
    ("10^7 two-letter lists",
     "{{ ('ab ' * n).split()|map('list')|list|length }}", {"n": 10**7}, False),
]

# Renders once; gives the CPU seconds of the render, what it gave and the peak memory.
JINJA2 = """
import jinja2, json, sys, time
source, variables = sys.argv[1], json.loads(sys.stdin.read())
template = jinja2.Environment().from_string(source)
start = time.process_time()
try:
    out = template.render(**variables)[:24]
except Exception as e:
    out = type(e).__name__
took = time.process_time() - start
peak = 0
with open("/proc/self/status") as f:
    for line in f:
        if line.startswith("VmHWM:"):
            peak = int(line.split()[1])
print(json.dumps([took, out, peak]))
"""


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def failed(text, faults=None):
    return {"render": None, "gives": text, "peak_kib": None, "faults": faults}


def run_child(argv, data, timeout):
    """Runs argv with `data` on its standard input; gives (status, output, minor faults)."""
    with tempfile.TemporaryFile() as fin, tempfile.TemporaryFile() as fout:
        fin.write(data)
        fin.seek(0)
        child = subprocess.Popen(argv, stdin=fin, stdout=fout, stderr=subprocess.DEVNULL,
                                 preexec_fn=limit)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                child.kill()
                _, status, usage = os.wait4(child.pid, 0)
                return None, b"", usage.ru_minflt
            time.sleep(0.05)
        child.returncode = os.waitstatus_to_exitcode(status)
        fout.seek(0)
        return child.returncode, fout.read(4000), usage.ru_minflt


def run_qm(tool, source, variables, timeout, renders):
    text = json.dumps(variables).encode()
    data = b"%d %d\n" % (len(source.encode()), len(text)) + source.encode() + text
    status, out, faults = run_child([tool, "--time", str(renders)], data, timeout)
    if status is None:
        return failed(f"no end in {timeout:.0f} s", faults)
    if status < 0:
        return failed(f"signal {-status}", faults)
    reply = out.decode(errors="replace").split("\n", 1)
    head = reply[0].split()
    if len(head) != 5:
        return failed("no reply", faults)
    body = reply[1] if len(reply) > 1 else ""
    shown = body[:24] if head[0] == "ok" else body.replace(" (in t:1)", "")[:44]
    return {"render": float(head[3]), "gives": shown, "peak_kib": int(head[4]),
            "faults": faults}


def run_jinja2(source, variables, timeout):
    status, out, faults = run_child(["/usr/bin/python3", "-c", JINJA2, source],
                                    json.dumps(variables).encode(), timeout)
    if status is None:
        return failed(f"no end in {timeout:.0f} s", faults)
    try:
        took, gives, peak = json.loads(out)
    except ValueError:
        return failed(f"failed (status {status})", faults)
    return {"render": took, "gives": gives, "peak_kib": peak, "faults": faults}


def commit_of(tool):
    """The commit of the source tree a build folder lies in, as git describes it."""
    for parent in pathlib.Path(tool).resolve().parents:
        if (parent / "CMakeCache.txt").exists():
            for line in (parent / "CMakeCache.txt").read_text(errors="replace").splitlines():
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1]
                    done = subprocess.run(["git", "-C", source, "describe", "--always",
                                           "--dirty"], capture_output=True, text=True)
                    return done.stdout.strip() or "?"
    return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, metavar="NAME=PATH",
                        help="a build's template_batch, the first the one compared with")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--cases", help="case numbers, such as 1-3,7")
    parser.add_argument("--jinja2", action="store_true", help="run jinja2 on the marked cases")
    parser.add_argument("--limits", help="run these cases of template_limits.py instead")
    parser.add_argument("--raw", help="write every run's figures to this file as JSON")
    args = parser.parse_args()
    cases = CASES
    if args.limits:
        cases = [(template_limits.shown_source(source), source, variables, False)
                 for source, variables in template_limits.CASES]
    builds = []
    for given in args.build:
        name, _, tool = given.partition("=")
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool}: not built (cmake --build BUILD --target template_batch)")
        builds.append((name, tool))
    picked = args.limits or args.cases
    numbers = chosen(picked, len(cases)) if picked else range(1, len(cases) + 1)
    print(f"Machine at the start ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}): "
          f"{measure.machine()}")
    for name, tool in builds:
        print(f"- {name}: {tool} ({measure.build_of(tool).split(',')[0]}, commit "
              f"{commit_of(tool)})")
    print(f"\n{args.runs} runs a case, one render a run, the builds in turn\n")
    print("| # | case | load | engine | render | ratio to " + builds[0][0] +
          " | spread | peak | minor faults | gives |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    raw = []
    for number in numbers:
        what, source, variables, with_jinja2 = cases[number - 1]
        renders = 3 if args.limits else 1
        engines = [(name, lambda t=tool: run_qm(t, source, variables, args.timeout, renders))
                   for name, tool in builds]
        if args.jinja2 and with_jinja2:
            engines.append(("jinja2", lambda: run_jinja2(source, variables, args.timeout)))
        at = os.getloadavg()[0]
        results = {name: [] for name, _ in engines}
        for turn in range(args.runs):
            order = engines[turn % len(engines):] + engines[:turn % len(engines)]
            for name, run in order:
                if results[name] and results[name][-1]["render"] is None:
                    continue
                results[name].append(run())
        first = results[builds[0][0]]
        for k, (name, _) in enumerate(engines):
            runs = results[name]
            ratios = [a["render"] / b["render"] for a, b in zip(runs, first)
                      if a["render"] is not None and b["render"]]
            ratio = f"{median(ratios):.2f}" if ratios else ""
            spread = (f"{min(ratios):.2f} - {max(ratios):.2f} ({len(ratios)})"
                      if ratios else "")
            peak = max((r["peak_kib"] for r in runs if r["peak_kib"]), default=None)
            faults = median(r["faults"] for r in runs)
            label = f"{number}" if k == 0 else ""
            shown = f"`{cell(what)}`" if k == 0 else ""
            load = f"{at:.1f}" if k == 0 else ""
            print(f"| {label} | {shown} | {load} | {name} "
                  f"| {seconds(median(r['render'] for r in runs))} | {ratio} | {spread} "
                  f"| {megabytes(peak)} | {'' if faults is None else f'{faults:,.0f}'} "
                  f"| {cell(runs[-1]['gives'])} |", flush=True)
        raw.append({"case": number, "what": what, "source": source, "variables": variables,
                    "load": at, "runs": results})
        if args.raw:
            with open(args.raw, "w", encoding="utf-8") as f:
                json.dump({"machine": measure.machine(), "builds": builds, "cases": raw}, f,
                          indent=1)
    print(f"\nMachine at the end ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}): "
          f"{measure.machine()}")


if __name__ == "__main__":
    sys.exit(main())
