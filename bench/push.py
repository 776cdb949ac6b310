#!/usr/bin/env python3
"""`qm git push` of a tree of new files against the fake platform, beside the single-core floor.

    bench/push.py [--mb 1024] [--files 23537] [--runs 5] [--rep-mb 64] [--big-mb 300] [--perf] [--fake]

The tree holds FILES files of random bytes (sizes spread evenly from 1 byte to twice the
mean, MB MiB in all) in directories of about 250 files. The floor is bench/push_floor beside qm:
the same tree read once, cut by the project's FastCDC and hashed by its SHA-256, one file
after another on one thread (the chunker sizes are the fake's, 2/8/32 KiB). Runs alternate
(a warm-up pair first, then RUNS pairs, the order swapped every pair), each measured by
bench/rusage_exec.c through bench/measure.py: CPU time is user plus system of the whole
process (every thread), peak memory its maximum resident set. Before every push the fake
forgets every chunk, so all of them are new and uploaded.

The server is bench/push_server.py, a stand-in that answers the push's requests and drops
the uploaded bytes unread, so that it does not set the push's wall time (its CPU time is
printed after the runs). With --fake it is the fake platform instead, in a process of its
own, keeping only the chunks' sizes (its `keep_chunk_data` off) and stopping short of
building files on commit; it still parses and hashes every uploaded batch in Python, so a
push's wall time is then mostly the fake's. With --perf one more push is profiled with
`perf record`, by symbol and by thread.

Then a repetitive tree is pushed RUNS times beside the floor: REP_MB MiB of zeros (one chunk
over and over) and two copies of a 16 MiB file of random bytes. Each chunk should go once: the
bytes the server received from qm (every request, from the stand-in's counters) are printed
beside the tree's distinct chunk bytes (from the floor), which is all a push must send.

Then one file of BIG_MB MiB is pushed RUNS times (streamed whole, in batches) and qm's peak
memory is reported: one batch buffer at a time.
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

# The fake in a process of its own; SIGUSR1 makes it forget its chunks.
FAKE = r"""
import signal, sys
sys.path.insert(0, sys.argv[1])
from fake.platform import FakePlatform
signals = {signal.SIGTERM, signal.SIGINT, signal.SIGUSR1}
signal.pthread_sigmask(signal.SIG_BLOCK, signals)  # taken by sigwait below, in every thread
p = FakePlatform().start()
p.git.keep_chunk_data = False
p.git.add_repo("proj-bench", "demo")
print(p.url, flush=True)
while signal.sigwait(signals) == signal.SIGUSR1:
    p.git.chunks.clear()
    p.git.sessions.clear()
    for repo in p.git.repos.values():
        repo.commits.clear()
        repo.files.clear()
p.stop()
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port: int) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            measure.stats(port)
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the server did not start")


def make_tree(root: Path, total: int, count: int, seed: int = 7) -> None:
    rng = random.Random(seed)
    mean = total // count
    sizes = [rng.randint(1, 2 * mean - 1) for _ in range(count)]
    sizes[-1] += total - sum(sizes)
    for i, size in enumerate(sizes):
        d = root / f"d{i // 250:03d}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:05d}.bin").write_bytes(os.urandom(max(size, 1)))


def pairs(helper: str, a: tuple[str, list[str]], b: tuple[str, list[str]], runs: int,
          before) -> dict[str, list[dict]]:
    results: dict[str, list[dict]] = {a[0]: [], b[0]: []}
    for i in range(runs + 1):
        order = [a, b] if i % 2 == 0 else [b, a]
        for name, argv in order:
            before(name)
            r = measure.run_once(helper, argv, None)
            if i > 0:  # the first pair warms the page cache
                results[name].append(r)
    return results


def push_repetitive(args, scratch: Path, qm: str, floor: str, helper: str, control: int | None,
                    forget) -> None:
    """The repetitive tree, qm and the floor alternately; the server's bytes beside the unique ones."""
    rep = scratch / "rep"
    rep.mkdir()
    with open(rep / "zeros.bin", "wb") as f:
        for _ in range(args.rep_mb):
            f.write(bytes(1 << 20))
    copy = os.urandom(16 << 20)
    (rep / "a.bin").write_bytes(copy)
    (rep / "b.bin").write_bytes(copy)
    floor_argv = [floor, "2048", "8192", "32768", "rep"]
    counted = subprocess.run([*floor_argv, "unique"], capture_output=True, text=True, check=True).stdout.strip()
    print(f"repetitive tree ({args.rep_mb} MiB of zeros, two copies of 16 MiB): {counted}")
    unique = int(counted.rsplit(", ", 1)[1].split()[0])
    qm_argv = [qm, "git", "push", "--repo", "demo", "rep"]
    results: dict[str, list[dict]] = {"qm": [], "floor": []}
    for i in range(args.runs + 1):
        for name in (("qm", "floor") if i % 2 == 0 else ("floor", "qm")):
            forget(name)
            r = measure.run_once(helper, qm_argv if name == "qm" else floor_argv,
                                 control if name == "qm" else None)
            if i > 0:
                results[name].append(r)
    for name in ("qm", "floor"):
        print(measure.summary(f"{name}, repetitive tree", results[name]))
    if control:
        wire = statistics.median(r["bytes_in"] for r in results["qm"])
        print(f"bytes the server received from qm: {wire:.0f} (every request), unique chunk bytes: "
              f"{unique}, ratio {wire / unique:.3f}")

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=1024)
    parser.add_argument("--files", type=int, default=23537)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rep-mb", type=int, default=64, help="zeros in the repetitive tree (0: skip it)")
    parser.add_argument("--big-mb", type=int, default=300)
    parser.add_argument("--perf", action="store_true", help="then profile one push with perf")
    parser.add_argument("--fake", action="store_true", help="push to the fake platform")
    args = parser.parse_args()
    qm = os.environ.get("QM_BIN") or next(
        (str(p) for p in (ROOT / "build-bench" / "qm", ROOT / "build-rel" / "qm") if p.exists()),
        str(ROOT / "build" / "qm"))
    qm = os.path.abspath(qm)
    floor = os.path.abspath(os.environ.get("FLOOR_BIN") or str(Path(qm).parent / "bench" / "push_floor"))
    scratch = Path(tempfile.mkdtemp(prefix="push-bench-"))
    control = None
    if args.fake:
        fake = subprocess.Popen([sys.executable, "-c", FAKE, str(ROOT / "tests")], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        url = fake.stdout.readline().strip()
    else:
        port, control = free_port(), free_port()
        fake = subprocess.Popen([sys.executable, str(ROOT / "bench" / "push_server.py"), "--port", str(port),
                                 "--control-port", str(control)], stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        wait_for(control)
    try:
        if not url:
            raise SystemExit("the server did not start")
        home = scratch / "home"
        home.mkdir()
        os.environ.update({"HOME": str(home), "QUILLMARSH_API_URL": url, "QUILLMARSH_CLOUD_URL": url,
                           "QUILLMARSH_SANDBOX_PROXY_URL": url, "QUILLMARSH_PAT": "bench-token",
                           "QUILLMARSH_ORGANIZATION_ID": "org-bench", "QUILLMARSH_PROJECT_ID": "proj-bench"})
        helper = measure.build_helper(str(scratch))
        forget = lambda name: fake.send_signal(signal.SIGUSR1) if args.fake and name == "qm" else None  # noqa: E731

        tree = scratch / "tree"
        make_tree(tree, args.mb << 20, args.files)
        os.chdir(scratch)
        print(f"machine at start: {measure.machine()}")
        print(subprocess.run([floor, "2048", "8192", "32768", "tree"], capture_output=True,
                             text=True, check=True).stdout.strip())
        results = pairs(helper, ("qm", [qm, "git", "push", "--repo", "demo", "tree"]),
                        ("floor", [floor, "2048", "8192", "32768", "tree"]), args.runs, forget)
        print(f"machine at end:   {measure.machine()}")
        print(f"{args.mb} MiB in {args.files} files, {args.runs} paired runs")
        for name in ("qm", "floor"):
            print(measure.summary(name, results[name]))
        med = {n: {k: statistics.median(r[k] for r in results[n]) for k in ("cpu", "wall")}
               for n in results}
        print(f"qm/floor: CPU (ratio of medians) {med['qm']['cpu'] / med['floor']['cpu']:.2f}x, "
              f"wall {med['qm']['wall'] / med['floor']['wall']:.2f}x")
        if control:
            print(f"server: {measure.stats(control)}")

        if args.perf:
            forget("qm")
            subprocess.run(["perf", "record", "-q", "-F", "2000", "-g", "-o", "perf.data", qm, "git", "push",
                            "--repo", "demo", "tree"], check=True, stdout=subprocess.DEVNULL)
            report = subprocess.run(["perf", "report", "-i", "perf.data", "--no-children", "--sort",
                                     "dso,symbol", "--stdio", "-g", "none"], capture_output=True, text=True)
            lines = [" ".join(line.split()) for line in report.stdout.splitlines()
                     if line.strip() and not line.startswith("#")]
            print("\n".join(lines[:40]))
            report = subprocess.run(["perf", "report", "-i", "perf.data", "--no-children", "--sort", "pid,dso",
                                     "--stdio", "-g", "none"], capture_output=True, text=True)
            lines = [" ".join(line.split()) for line in report.stdout.splitlines()
                     if line.strip() and not line.startswith("#")]
            print("\n".join(lines[:30]))

        if args.rep_mb:
            push_repetitive(args, scratch, qm, floor, helper, control, forget)

        if args.big_mb:
            import shutil
            shutil.rmtree(tree)
            big = scratch / "big.bin"
            with open(big, "wb") as f:
                for _ in range(args.big_mb):
                    f.write(os.urandom(1 << 20))
            runs = []
            for _ in range(args.runs):
                forget("qm")
                runs.append(measure.run_once(helper, [qm, "git", "push", "--repo", "demo", "big.bin"], None))
            print(measure.summary(f"qm, one {args.big_mb} MiB file", runs))
    finally:
        fake.terminate()
        fake.wait(10)
        subprocess.run(["rm", "-rf", str(scratch)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
