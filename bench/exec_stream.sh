#!/usr/bin/env bash
# Relay of a long process-run event stream: `qm sbx exec` writing the output lines to
# /dev/null, beside `curl -sN` copying the raw stream of the same kind to /dev/null in the
# same run. The server is bench/sse_server.py, which makes each stream once and writes it
# in large pieces, so the clients are the slow side. Two streams: plain output lines, and
# lines with JSON escapes.
#
# Each client runs under GNU time (/usr/bin/time, Debian package `time`), which reports its
# peak resident memory; its user+system CPU time is taken from wait4(2) on the time process,
# the same counts at microsecond rather than 10 ms resolution (GNU time's own share is about
# a millisecond, alike for both). The two run alternately RUNS times per stream; the figures
# are the medians.
#
#   bench/exec_stream.sh                     (100 MB streams, RUNS=7)
#   QM_BIN=path/to/qm RUNS=11 MEGABYTES=100 bench/exec_stream.sh
#
# The qm measured is build-bench/qm (the Release build of `make bench`) where there is one,
# else build-rel/qm, else build/qm.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${QM_BIN:-}" ]; then
  qm="$QM_BIN"
elif [ -x "$root/build-bench/qm" ]; then
  qm="$root/build-bench/qm"
elif [ -x "$root/build-rel/qm" ]; then
  qm="$root/build-rel/qm"
else
  qm="$root/build/qm"
fi
runs="${RUNS:-7}"
megabytes="${MEGABYTES:-100}"
[ -x "$qm" ] || { echo "qm not found at $qm; build it first or set QM_BIN" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is needed: apt-get install time" >&2; exit 1; }

work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
python3 "$root/bench/sse_server.py" --megabytes "$megabytes" >"$work/port" &
server=$!
for _ in $(seq 600); do
  [ -s "$work/port" ] && break
  kill -0 "$server" 2>/dev/null || { echo "the stream server did not start" >&2; exit 1; }
  sleep 0.1
done
port="$(head -n1 "$work/port")"
url="http://127.0.0.1:$port"

mkdir -p "$work/home"
export HOME="$work/home" QUILLMARSH_API_URL="$url" QUILLMARSH_CLOUD_URL="$url" \
  QUILLMARSH_SANDBOX_PROXY_URL="$url" QUILLMARSH_PAT=bench-token \
  QUILLMARSH_ORGANIZATION_ID=org-bench QUILLMARSH_PROJECT_ID=proj-bench

echo "qm: $qm"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$qm" "$url" "$runs" "$work/peak" <<'EOF'
import os, statistics, subprocess, sys

qm, url, runs, peak = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def measure(argv, ok=(0,)):
    """CPU seconds (user+system) and peak RSS in KiB of one run, its output discarded."""
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", peak, *argv],
                                stdout=null, stderr=null)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode not in ok:
        sys.exit(f"{argv[0]} failed with status {proc.returncode}")
    with open(peak) as f:
        return usage.ru_utime + usage.ru_stime, int(f.read().split()[-1])

def curl_argv(kind):
    return ["curl", "-sN", "-X", "POST", f"{url}/api/v1/processes/run", "-H", "Host: web.local",
            "-H", "Authorization: Bearer bench-token", "-H", "Content-Type: application/json",
            "-H", "Accept: text/event-stream", "-d", '{"command":"%s"}' % kind]

# Start-up and one request with a three-event stream: the fixed part of every figure below.
fixed = {name: statistics.median(measure(argv, (0, 127))[0] for _ in range(runs))
         for name, argv in (("qm", [qm, "sbx", "exec", "web", "start-up"]),
                            ("curl", curl_argv("start-up")))}
print(f"\nstart-up and one request: qm cpu median {fixed['qm']:.3f} s, "
      f"curl {fixed['curl']:.3f} s")

for kind in ("plain", "escaped"):
    curl = curl_argv(kind)
    size = len(subprocess.run(curl, stdout=subprocess.PIPE, check=True).stdout)
    lines = subprocess.run([qm, "sbx", "exec", "web", kind], stdout=subprocess.PIPE,
                           check=True).stdout.count(b"\n")
    print(f"\n{kind}: {size / 1e6:.1f} MB of events, {lines} output lines")
    q, c = [], []
    for _ in range(runs):
        q.append(measure([qm, "sbx", "exec", "web", kind]))
        c.append(measure(curl))
    for name, got in (("qm sbx exec", q), ("curl -sN", c)):
        cpu = [g[0] for g in got]
        print(f"  {name:12} cpu median {statistics.median(cpu):.3f} s "
              f"(min {min(cpu):.3f}, max {max(cpu):.3f}), "
              f"peak {max(g[1] for g in got) / 1024:.1f} MiB")
    ratios = [a[0] / b[0] for a, b in zip(q, c)]
    print(f"  cpu ratio qm/curl: median of medians "
          f"{statistics.median(g[0] for g in q) / statistics.median(g[0] for g in c):.2f}, "
          f"median per run {statistics.median(ratios):.2f}")
    qm_rest = statistics.median(g[0] for g in q) - fixed["qm"]
    curl_rest = statistics.median(g[0] for g in c) - fixed["curl"]
    if curl_rest > 0:
        print(f"  beyond start-up: qm {qm_rest:.3f} s, curl {curl_rest:.3f} s, "
              f"ratio {qm_rest / curl_rest:.2f}")
EOF
