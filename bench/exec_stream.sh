#!/usr/bin/env bash
# Relay of a long process-run event stream: `qm sbx exec` writing the output lines to
# /dev/null, against `curl -sN` copying the raw stream of the same run to /dev/null.
# Prints the bytes on the wire, user+system CPU seconds and peak memory of each, and the
# CPU ratio. The fake platform serves the stream (its `seq` emulation); it is the slower
# side, so wall time says little and is not reported.
#
# On a shared machine single runs vary a lot (curl's time most of all), so the two are run
# RUNS times, alternately, and every run is printed with the median of the ratios.
#
#   bench/exec_stream.sh [LINES]      (default 1300000 lines, about 90 MB of events)
#   QM_BIN=path/to/qm RUNS=5 bench/exec_stream.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
qm="${QM_BIN:-$root/build/qm}"
lines="${1:-1300000}"
runs="${RUNS:-3}"
[ -x "$qm" ] || { echo "qm not found at $qm; build it first or set QM_BIN" >&2; exit 1; }

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 "$root/tests/fake/platform.py" --port "$port" --quiet --sandbox sbx000000000000000001:web \
  >/dev/null 2>&1 &
fake=$!
home="$(mktemp -d)"
trap 'kill "$fake" 2>/dev/null; rm -rf "$home"' EXIT

url="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -s -o /dev/null "$url/" && break
  sleep 0.05
done

export HOME="$home" QUILLMARSH_API_URL="$url" QUILLMARSH_CLOUD_URL="$url" \
  QUILLMARSH_SANDBOX_PROXY_URL="$url" QUILLMARSH_PAT=bench-token \
  QUILLMARSH_ORGANIZATION_ID=org-bench QUILLMARSH_PROJECT_ID=proj-bench
unset QM_FAKE_SLEEP

body="{\"command\":\"seq\",\"args\":[\"$lines\"]}"
curl_run() {
  curl -sN -X POST "$url/api/v1/processes/run" -H "Host: web.local" \
    -H "Authorization: Bearer bench-token" -H "Content-Type: application/json" \
    -H "Accept: text/event-stream" -d "$body"
}

bytes="$(curl_run | wc -c)"
# GNU time: user and system CPU seconds, peak resident set in KiB.
measure() { /usr/bin/time -f "%U %S %M" -o "$home/time" "$@" >/dev/null; cat "$home/time"; }
results=()
for _ in $(seq "$runs"); do
  read -r qu qs qk < <(measure "$qm" sbx exec web seq "$lines")
  read -r cu cs ck < <(measure bash -c "$(declare -f curl_run); url=$url body='$body' curl_run")
  results+=("$qu $qs $qk $cu $cs $ck")
done

python3 - "$bytes" "${results[@]}" <<'EOF'
import statistics, sys
print(f"stream: {int(sys.argv[1]) / 1e6:.1f} MB")
ratios = []
for run in sys.argv[2:]:
    qu, qs, qk, cu, cs, ck = run.split()
    qcpu, ccpu = float(qu) + float(qs), float(cu) + float(cs)
    print(f"qm sbx exec: cpu {qcpu:.2f} s (user {qu}, sys {qs}), peak {int(qk) / 1024:.1f} MiB")
    print(f"curl -sN:    cpu {ccpu:.2f} s (user {cu}, sys {cs}), peak {int(ck) / 1024:.1f} MiB")
    if ccpu > 0:
        ratios.append(qcpu / ccpu)
        print(f"cpu ratio qm/curl: {qcpu / ccpu:.2f}")
    else:
        print("cpu ratio: curl took no measurable time")
if ratios:
    print(f"median cpu ratio qm/curl over {len(ratios)} runs: {statistics.median(ratios):.2f}")
EOF
