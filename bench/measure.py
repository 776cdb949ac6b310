#!/usr/bin/env python3
"""Runs two commands alternately and compares them: wall time, CPU time, peak memory.

    measure.py [--runs N] [--stats PORT] [--gnu-time] NAME=COMMAND NAME=COMMAND

Each COMMAND is split into words (no shell, so nothing but the command is measured) and run
with standard output and input on /dev/null. The first pair is a warm-up and not counted;
after that the order alternates, so neither command always runs on a warmer cache. Each run
is measured with wait4(2) by bench/rusage_exec.c (built here with cc): wall time from a
monotonic clock around fork and reap, CPU time as user plus system time (the kernel keeps
the sum to the nanosecond, so no clock tick decides a ratio), peak memory as the maximum resident set in KiB (the figure GNU time
prints as %M). Ratios are taken per pair (first NAME over second NAME) and the median of
those is reported.

With --stats PORT, the benchmark server's control port is asked after every run how many
connections, TLS handshakes and requests the run made. With --gnu-time, each command is also
run once under `/usr/bin/time -f '%e %U %S %M'` and that line is printed, as a cross-check.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path


def machine() -> str:
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    return f"nproc {os.cpu_count()}, CPU {model}, load average {load}"


def build_of(binary: str) -> str:
    """The CMake build type and optimisation flags of a binary (from the build folder it lies
    in) and the commit checked out beside this script."""
    kind = "unknown"
    for parent in Path(binary).resolve().parents:
        if (parent / "CMakeCache.txt").exists():
            for line in (parent / "CMakeCache.txt").read_text(errors="replace").splitlines():
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    kind = line.split("=", 1)[1] or "default"
            ninja = parent / "build.ninja"
            flags = next((line.split("=", 1)[1].split() for line in
                          (ninja.read_text(errors="replace").splitlines() if ninja.exists()
                           else []) if line.strip().startswith("FLAGS =")), [])
            shown = [f for f in flags if f.startswith("-O") or f == "-g"]
            if shown:
                kind += f" ({' '.join(shown)})"
            break
    try:
        commit = subprocess.run(["git", "-C", str(Path(__file__).resolve().parent), "describe",
                                 "--always", "--dirty"], capture_output=True, text=True,
                                check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return f"{kind} build, commit {commit}"


def stats(port: int | None) -> dict | None:
    if port is None:
        return None
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/stats?reset=1", timeout=10) as r:
        return json.loads(r.read())


def build_helper(workdir: str) -> str:
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rusage_exec.c")
    binary = os.path.join(workdir, "rusage_exec")
    subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
    return binary


def run_once(helper: str, argv: list[str], port: int | None) -> dict:
    stats(port)
    out_file = helper + ".out"
    with open(os.devnull, "rb") as null_in, open(os.devnull, "wb") as null_out:
        subprocess.run([helper, out_file, *argv], stdin=null_in, stdout=null_out, check=True)
    with open(out_file) as f:
        wall_ns, user_us, sys_us, peak_kib, code = (int(v) for v in f.read().split())
    if code != 0:
        sys.exit(f"{shlex.join(argv)} exited with {code}")
    out = {"wall": wall_ns / 1e9, "cpu": (user_us + sys_us) / 1e6, "user": user_us / 1e6,
           "sys": sys_us / 1e6, "peak_kib": peak_kib}
    if (s := stats(port)) is not None:
        out.update(s)
    return out


def summary(name: str, runs: list[dict]) -> str:
    def col(key: str, scale: float, unit: str, digits: int) -> str:
        values = [r[key] * scale for r in runs]
        return (f"{key} {statistics.median(values):.{digits}f}{unit} "
                f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")
    parts = [col("wall", 1000, " ms", 1), col("cpu", 1000, " ms", 1),
             col("user", 1000, " ms", 1), col("sys", 1000, " ms", 1),
             col("peak_kib", 1 / 1024, " MiB", 1)]
    if "connections" in runs[0]:
        for key in ("connections", "handshakes", "requests"):
            parts.append(f"{key} per run {sorted({r[key] for r in runs})}")
        parts.append(col("server_cpu", 1000, " ms", 1))
    return f"{name}: " + ", ".join(parts)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--stats", type=int, help="control port of bench/fast_server.py")
    parser.add_argument("--gnu-time", action="store_true")
    parser.add_argument("commands", nargs=2, metavar="NAME=COMMAND")
    args = parser.parse_args()
    named = []
    for spec in args.commands:
        name, _, command = spec.partition("=")
        named.append((name, shlex.split(command)))
    (a_name, a_argv), (b_name, b_argv) = named

    workdir = tempfile.mkdtemp()
    try:
        return compare(args, named, build_helper(workdir))
    finally:
        shutil.rmtree(workdir)


def compare(args: argparse.Namespace, named: list, helper: str) -> int:
    (a_name, a_argv), (b_name, b_argv) = named
    print(f"machine at start: {machine()}")
    run_once(helper, a_argv, args.stats)
    run_once(helper, b_argv, args.stats)
    results: dict[str, list[dict]] = {a_name: [], b_name: []}
    for i in range(args.runs):
        order = [(a_name, a_argv), (b_name, b_argv)]
        if i % 2:
            order.reverse()
        for name, argv in order:
            results[name].append(run_once(helper, argv, args.stats))
    print(f"machine at end:   {machine()}")
    print(f"{args.runs} paired runs")
    for name in (a_name, b_name):
        print(summary(name, results[name]))
    ratios = []
    for key in ("wall", "cpu", "peak_kib"):
        per_pair = [a[key] / b[key] for a, b in zip(results[a_name], results[b_name])]
        ratios.append(f"{key} {statistics.median(per_pair):.2f}x")
    print(f"{a_name}/{b_name} median of paired ratios: " + ", ".join(ratios))
    if args.gnu_time:
        for name, argv in named:
            with open(os.devnull, "wb") as null:
                line = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", *argv],
                                      stdout=null, stderr=subprocess.PIPE, text=True,
                                      check=True).stderr.strip().splitlines()[-1]
            print(f"GNU time '%e %U %S %M' {name}: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
