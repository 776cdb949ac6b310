"""Times compiling and rendering bench/template_bench.j2 in qm's engine (template_bench) and in
jinja2, alternately, and says whether qm's compile and render meets its aim on this machine.

    /usr/bin/python3 bench/template_jinja2.py [--runs 5] [--bench PATH] [--jinja2-only]

A run is one of each, taking turns to go first after a warm-up pair that is not counted:
template_bench's BM_TemplateCompileAndRender and BM_TemplateRender (Google Benchmark's mean
per iteration over its own count of iterations), and jinja2 on the same template and variable
(the mean of 3 compiles and renders, from a fresh Environment each, and of 100 renders of one
compiled template). Both are CPU time (user and system; a loaded machine spreads it less than
wall time), with wall time beside it. The table gives each engine's median over the runs with
the least and the greatest run, and the median of the per-run ratios qm/jinja2 with their
spread. The machine (CPU model, cores, load average) and qm's build come first.

The bench program is build-bench/bench/template_bench (`make bench`, a Release build) unless
--bench names another; --jinja2-only times jinja2 alone.
"""

import argparse
import json
import pathlib
import platform
import statistics
import subprocess
import sys
import time

import jinja2

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import measure  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = (HERE / "template_bench.j2").read_text()
IMAGE = ("FROM python:3.11-slim AS quillmarsh-image\nWORKDIR /app\n"
         "ENV PIP_BREAK_SYSTEM_PACKAGES=1\nRUN pip install quillmarsh")
AIM_MS = 10
MEASURES = ("compile and render", "render")


def compile_and_render():
    return jinja2.Environment().from_string(SOURCE).render(quillmarsh_image=IMAGE)


TEMPLATE = jinja2.Environment().from_string(SOURCE)


def render():
    return TEMPLATE.render(quillmarsh_image=IMAGE)


def run_jinja2():
    """Milliseconds of CPU and of wall time per call, for each measure."""
    out = {}
    for name, fn, number in (("compile and render", compile_and_render, 3),
                             ("render", render, 100)):
        cpu, wall = time.process_time(), time.perf_counter()
        for _ in range(number):
            fn()
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        out[name] = {"cpu": cpu * 1000 / number, "wall": wall * 1000 / number}
    return out


def run_qm(bench):
    done = subprocess.run(
        [bench, "--benchmark_filter=^BM_Template(CompileAndRender|Render)$",
         "--benchmark_format=json"], capture_output=True, text=True, check=True)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1000}
    out = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        if "error_occurred" in b and b["error_occurred"]:
            sys.exit(f"{bench}: {b['name']}: {b.get('error_message', 'failed')}")
        name = "compile and render" if b["name"] == "BM_TemplateCompileAndRender" else "render"
        unit = scale[b["time_unit"]]
        out[name] = {"cpu": b["cpu_time"] * unit, "wall": b["real_time"] * unit}
    return out


def spread(values, digits=1):
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f} - {max(values):.{digits}f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--bench", default=str(HERE.parent / "build-bench/bench/template_bench"))
    parser.add_argument("--jinja2-only", action="store_true")
    args = parser.parse_args()
    engines = {"jinja2": run_jinja2}
    if not args.jinja2_only:
        if not pathlib.Path(args.bench).exists():
            sys.exit(f"{args.bench}: not built (cmake --build build-bench --target "
                     "template_bench), or give --jinja2-only")
        engines = {"qm": lambda: run_qm(args.bench), **engines}
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print(f"Machine at the start ({started}): {measure.machine()}")
    print(f"jinja2 {jinja2.__version__}, Python {platform.python_version()}"
          + ("" if args.jinja2_only else
             f"; qm's engine: {args.bench} ({measure.build_of(args.bench)})")
          + f"; {args.runs} runs, alternating, after a warm-up\n")
    for fn in engines.values():
        fn()
    runs = {name: [] for name in engines}
    for turn in range(args.runs):
        names = list(engines) if turn % 2 == 0 else list(reversed(engines))
        for name in names:
            runs[name].append(engines[name]())

    print("| ms, median (least - greatest run) | compile and render, CPU | wall "
          "| render, CPU | wall |")
    print("|---|---|---|---|---|")
    for name, results in runs.items():
        cells = [spread([r[m][k] for r in results]) for m in MEASURES for k in ("cpu", "wall")]
        label = "qm's engine, template_bench" if name == "qm" else f"jinja2 {jinja2.__version__}"
        print(f"| {label} | " + " | ".join(cells) + " |")
    if "qm" in runs:
        cells = [spread([q[m][k] / j[m][k] for q, j in zip(runs["qm"], runs["jinja2"])], 3)
                 for m in MEASURES for k in ("cpu", "wall")]
        print("| ratio qm/jinja2, per run | " + " | ".join(cells) + " |")
        cpu = [r["compile and render"]["cpu"] for r in runs["qm"]]
        middle = statistics.median(cpu)
        verdict = "met" if middle < AIM_MS else "not met"
        every = ("every run under it" if max(cpu) < AIM_MS
                 else "no run under it" if min(cpu) >= AIM_MS
                 else f"{sum(c < AIM_MS for c in cpu)} of {len(cpu)} runs under it")
        print(f"\nAim, compile and render in under {AIM_MS} ms: {verdict} on this machine "
              f"(median {middle:.1f} ms CPU; {every}).")
    print(f"\nMachine at the end ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}): "
          f"{measure.machine()}")


if __name__ == "__main__":
    sys.exit(main())
