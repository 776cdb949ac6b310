"""Times the template engine on long strings and large collections, beside jinja2.

Each case renders in a child of its own under a 2 GiB address-space limit, through
tests/tools/template_batch; the table gives qm's time (the whole child) and peak memory
(ru_maxrss), how it ended (output, a render error, or a signal), and jinja2's time on the same
template (compiling and rendering, without starting Python).

    cmake --build build --target template_batch
    /usr/bin/python3 bench/template_limits.py [build/tests/template_batch] [FIRST [LAST]]

FIRST and LAST (counted from 1) run a slice of the cases.
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

TOOL = sys.argv[1] if len(sys.argv) > 1 else "build/tests/template_batch"
LIMIT = 2 << 30
S = "('a' * 6*10**7)"
CASES = [S + op for op in ("|reverse", "[1:]", "[::-1]", "[::2]", "|trim", ".strip()", ".split()",
                           ".splitlines()", "|title", "|capitalize", "|truncate", "|wordwrap",
                           "|indent", ".replace('', '')")]
CASES = ["{{ (%s)|length }}" % c for c in CASES] + [
    "{{ range(10**5)|map('string')|unique|list|length }}",
    "{% set d = {} %}{% for i in range(10**5) %}{% set _ = d.update({i: i}) %}{% endfor %}"
    "{{ d|length }}",
    "{{ dict(range(2*10**5)|batch(2))|length }}",
    "{% set d = dict(range(2*10**5)|batch(2)) %}{{ range(10**5)|select('in', d)|list|length }}",
    "{{ dict(range(2*10**5)|batch(2))|dictsort|length }}",
    "{% set d = dict(range(2*10**5)|batch(2)) %}{{ dict(d.items()) == d }}",
    "{{ ('a' * 5*10**6 ~ 'b') in ('a' * 10**7) }}",
    "{% set ns = namespace(s='') %}{% for i in range(200000) %}{% set ns.s = ns.s ~ 'x' %}"
    "{% endfor %}{{ ns.s|length }}",
    "{{ range(10**6)|reverse|sort|length }}",
    "{{ range(10**6)|map('string')|sort|length }}",
    "{% set ns = namespace(a=[1]) %}{% for i in range(60) %}{% set ns.a = [ns.a, ns.a] %}"
    "{% endfor %}{{ ns }}",
    # A step a call, 100,000 times: each must not read the text built so far.
    "{% set d = dict(range(2*10**5)|batch(2)) %}{% for i in range(0, 2*10**5, 2) %}"
    "{% set _ = d.pop(i) %}{% endfor %}{{ d|length }}",
    "{% set ns = namespace(s='') %}{% for i in range(10**5) %}{% set ns.s = ns.s ~ 'x' %}"
    "{% endfor %}{{ ns.s|length }}",
    "{% set ns = namespace(s='') %}{% for i in range(10**5) %}{% set ns.s = '%s%s' % (ns.s, 'x') %}"
    "{% endfor %}{{ ns.s|length }}",
    "{% set ns = namespace(s='') %}{% for i in range(10**5) %}{% set ns.s = '{}x'.format(ns.s) %}"
    "{% endfor %}{{ ns.s|length }}",
    "{% set ns = namespace(s='') %}{% for i in range(10**5) %}{% set ns.s = ns.s.upper() ~ 'x' %}"
    "{% endfor %}{{ ns.s|length }}",
    "{% set ns = namespace(s='', n=0) %}{% for i in range(10**5) %}{% set ns.s = ns.s ~ 'é' %}"
    "{% set ns.n = ns.s|length %}{% endfor %}{{ ns.n }}",
    "{% set s = 'x' * 50000 %}{% for i in range(10**5) %}{% set _ = '%s' % s %}{% endfor %}"
    "{{ s|length }}",
    # Ordinary work near the old limits, and text filters over many short lines.
    "{% set s = 'ab' * 10**6 %}{{ s|first }}{{ s|last }}{{ s|max }} {{ s|unique|list }} "
    "{{ s|map('upper')|list|length }}",
    "{% set n = namespace(i=0) %}{% for c in 'ab' * 10**6 %}{% set n.i = n.i + 1 %}{% endfor %}"
    "{{ n.i }}",
    "{{ range(5*10**6)|list|length }}",
    "{{ ('x' * 2**25).zfill(2**25 + 1)|length }}",
    "{{ ('<b>a</b> <!-- c --> ' * 3*10**6)|striptags|length }}",
    "{{ ('<' * 10**6)|striptags|length }}",
    "{{ ('a\\n' * 10**7)|indent|length }}",
    "{{ ('a b\\n' * 15*10**6)|wordwrap(3)|length }}",
    "{{ ('a ' * 3*10**7)|wordwrap|length }}",
]
# The time to compile and render, without starting Python and importing jinja2.
JINJA2 = ("import jinja2, sys, time\n"
          "start = time.monotonic()\n"
          "try:\n"
          "    out = str(len(jinja2.Environment().from_string(sys.argv[1]).render()))\n"
          "except Exception as e:\n"
          "    out = type(e).__name__\n"
          "print(time.monotonic() - start, out)\n")


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def run_qm(source):
    data = f"{len(source.encode())} 2\n{source}{{}}".encode()
    with tempfile.TemporaryFile() as fin, tempfile.TemporaryFile() as fout:
        fin.write(data)
        fin.seek(0)
        start = time.monotonic()
        child = subprocess.Popen([TOOL], stdin=fin, stdout=fout, stderr=subprocess.DEVNULL,
                                 preexec_fn=limit)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.monotonic() - start
        fout.seek(0)
        reply = fout.read(300).decode(errors="replace").split("\n")
    if os.WIFSIGNALED(status):
        end = f"signal {os.WTERMSIG(status)}"
    elif reply[0].startswith("ok"):
        end = reply[1][:20]
    else:
        end = reply[1][:40]
    return elapsed, usage.ru_maxrss // 1024, end


def run_jinja2(source):
    start = time.monotonic()
    try:
        done = subprocess.run(["/usr/bin/python3", "-c", JINJA2, source], capture_output=True,
                              text=True, timeout=120, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return time.monotonic() - start, "no end in 120 s"
    if done.returncode != 0 or not done.stdout.strip():
        return time.monotonic() - start, "failed"
    elapsed, out = done.stdout.split(maxsplit=1)
    return float(elapsed), out.strip()[:20]


FIRST = int(sys.argv[2]) if len(sys.argv) > 2 else 1
LAST = int(sys.argv[3]) if len(sys.argv) > 3 else len(CASES)
print("| template | qm | peak | qm gives | jinja2 | jinja2 gives | ratio |")
print("|---|---|---|---|---|---|---|")
for case in CASES[FIRST - 1:LAST]:
    qm_time, peak, end = run_qm(case)
    j2_time, j2_end = run_jinja2(case)
    shown = case if len(case) < 60 else case[:57] + "..."
    print(f"| `{shown}` | {qm_time:.2f} s | {peak} MB | {end} | {j2_time:.2f} s | {j2_end} "
          f"| {qm_time / j2_time:.1f} |", flush=True)
