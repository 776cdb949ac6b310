#!/usr/bin/env python3
"""`qm git push` of many small files: builds side by side, and the system calls each makes a file.

    bench/push_files.py [--files 20000] [--size 512] [--runs 30] NAME=QM [NAME=QM ...]

The tree holds FILES files of random bytes (sizes spread evenly from 1 byte to twice SIZE) in
directories of about 250 files. Each build pushes it RUNS times to bench/push_server.py, which
reports every chunk missing, so every file is chunked and uploaded; the builds take turns, the
order rotating every round after a warm-up round, and each run is measured by
bench/rusage_exec.c through bench/measure.py (wall time, and CPU as user plus system time of
every thread). Each build's figures are then set against the first build's of the same round,
and the median of those ratios printed, so that a load that changes between rounds counts
less. Then each build pushes once under `strace -f -c`, and the calls that look at or
open files are printed per file of the tree.
"""

from __future__ import annotations

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
from push import free_port, wait_for  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CALLS = ("openat", "newfstatat", "fstat", "statfs", "fstatfs", "fcntl", "close", "read", "preadv",
         "pread64")


def make_tree(root: Path, count: int, mean: int, seed: int = 11) -> None:
    rng = random.Random(seed)
    for i in range(count):
        d = root / f"d{i // 250:03d}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:05d}.txt").write_bytes(os.urandom(rng.randint(1, 2 * mean - 1)))


def syscalls(argv: list[str], scratch: Path) -> dict[str, int]:
    """Calls of each kind in one push, from `strace -f -c`."""
    out = scratch / "strace.txt"
    subprocess.run(["strace", "-f", "-c", "-o", str(out), *argv], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    counts = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in CALLS and re.fullmatch(r"\d+", fields[3]):
            counts[fields[-1]] = int(fields[3])
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--size", type=int, default=512, help="mean file size in bytes")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("builds", nargs="+", metavar="NAME=QM")
    args = parser.parse_args()
    builds = [(b.split("=", 1)[0], os.path.abspath(b.split("=", 1)[1])) for b in args.builds]

    scratch = Path(tempfile.mkdtemp(prefix="push-files-bench-"))
    port, control = free_port(), free_port()
    server = subprocess.Popen([sys.executable, str(ROOT / "bench" / "push_server.py"), "--port",
                               str(port), "--control-port", str(control)], stderr=subprocess.DEVNULL)
    try:
        wait_for(control)
        url = f"http://127.0.0.1:{port}"
        home = scratch / "home"
        home.mkdir()
        os.environ.update({"HOME": str(home), "QUILLMARSH_API_URL": url, "QUILLMARSH_CLOUD_URL": url,
                           "QUILLMARSH_SANDBOX_PROXY_URL": url, "QUILLMARSH_PAT": "bench-token",
                           "QUILLMARSH_ORGANIZATION_ID": "org-bench", "QUILLMARSH_PROJECT_ID": "proj-bench"})
        helper = measure.build_helper(str(scratch))
        make_tree(scratch / "tree", args.files, args.size)
        os.chdir(scratch)
        print(f"machine at start: {measure.machine()}")
        results: dict[str, list[dict]] = {name: [] for name, _ in builds}
        for i in range(args.runs + 1):
            turn = builds[i % len(builds):] + builds[:i % len(builds)]
            for name, qm in turn:
                r = measure.run_once(helper, [qm, "git", "push", "--repo", "demo", "tree"], None)
                if i > 0:  # the first round warms the page cache
                    results[name].append(r)
        print(f"machine at end:   {measure.machine()}")
        print(f"{args.files} files of {args.size} bytes on average, {args.runs} runs each")
        for name, _ in builds:
            print(measure.summary(name, results[name]))
        # Ratios within each round, whose runs met the same load, then their median.
        first = builds[0][0]
        for name, _ in builds[1:]:
            ratio = {k: statistics.median(a[k] / b[k] for a, b in zip(results[name], results[first]))
                     for k in ("wall", "cpu", "user", "sys")}
            print(f"{name}/{first}, median of the rounds' ratios: " +
                  ", ".join(f"{k} {v:.3f}x" for k, v in ratio.items()))
        for name, qm in builds:
            counts = syscalls([qm, "git", "push", "--repo", "demo", "tree"], scratch)
            per_file = ", ".join(f"{c} {counts.get(c, 0) / args.files:.2f}" for c in CALLS)
            print(f"{name}, calls per file: {per_file}")
    finally:
        server.terminate()
        server.wait()
        os.chdir(ROOT)
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
