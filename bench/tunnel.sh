#!/usr/bin/env bash
# Tunnel: SIZE_MIB MiB (default 1024) through one `qm sbx tunnel` connection, beside socat
# relaying the same bytes over plain TCP. In both, bench/fast_server.py is the far end and
# sends the bytes (as 64 KiB binary WebSocket messages through the tunnel, as plain TCP to
# socat), and `socat -u TCP:... STDOUT | wc -c` is the local client that reads and counts them.
#   qm:    client -> qm sbx tunnel (local listener) -> WebSocket -> server
#   socat: client -> socat TCP-LISTEN (one connection) -> TCP -> server
# Measured: CPU time (user + system) and peak resident memory of the relay only (qm, which
# keeps listening until Ctrl-C and is sent SIGINT once the client is done, and socat), with
# bench/rusage_exec.c; RUNS pairs (default 5), alternately.
#
#   bench/tunnel.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs="${RUNS:-5}"
size_mib="${SIZE_MIB:-1024}"

rusage="$scratch/rusage_exec"
cc -O2 -o "$rusage" "$bench_root/bench/rusage_exec.c"
raw_port="$(free_port)"
start_server port control --stream-mib "$size_mib" --raw-port "$raw_port"
export HOME="$scratch" QUILLMARSH_API_URL="http://127.0.0.1:$port" \
  QUILLMARSH_SANDBOX_PROXY_URL="http://127.0.0.1:$port" QUILLMARSH_API_KEY=bench-key

listening() { ss -ltnH "sport = :$1" | grep -q LISTEN; }
wait_listening() {
  for _ in $(seq 400); do listening "$1" && return 0; sleep 0.025; done
  echo "nothing listens on $1" >&2
  exit 1
}
read_all() { socat -u "TCP:127.0.0.1:$1" STDOUT | wc -c >"$scratch/received"; }

# Each prints "cpu_seconds peak_kib bytes_the_client_received".
run_qm() {
  local listen out="$scratch/qm.out"
  listen="$(free_port)"
  "$rusage" "$out" "$QM_BIN" sbx tunnel web 9000 -l "$listen" 2>/dev/null &
  local wrapper=$!
  wait_listening "$listen"
  read_all "$listen"
  kill -INT "$(pgrep -P "$wrapper")"
  wait "$wrapper"
  python3 - "$out" "$(cat "$scratch/received")" <<'EOF'
import sys
wall, user, system, peak, _ = (int(v) for v in open(sys.argv[1]).read().split())
print((user + system) / 1e6, peak, int(sys.argv[2]))
EOF
}
run_socat() {
  local listen out="$scratch/socat.out"
  listen="$(free_port)"
  "$rusage" "$out" socat "TCP-LISTEN:$listen,bind=127.0.0.1,reuseaddr" \
    "TCP:127.0.0.1:$raw_port" &
  local wrapper=$!
  wait_listening "$listen"
  read_all "$listen"
  wait "$wrapper"
  python3 - "$out" "$(cat "$scratch/received")" <<'EOF'
import sys
wall, user, system, peak, _ = (int(v) for v in open(sys.argv[1]).read().split())
print((user + system) / 1e6, peak, int(sys.argv[2]))
EOF
}

echo "machine at start: nproc $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
run_qm >/dev/null
run_socat >/dev/null
results=()
for i in $(seq "$runs"); do
  if [ $((i % 2)) = 1 ]; then
    q="$(run_qm)"; s="$(run_socat)"
  else
    s="$(run_socat)"; q="$(run_qm)"
  fi
  echo "run $i: qm $q / socat $s"
  results+=("$q $s")
done
echo "machine at end: load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$size_mib" "${results[@]}" <<'EOF'
import statistics, sys
rows = [[float(v) for v in r.split()] for r in sys.argv[2:]]
size = int(sys.argv[1]) << 20
for name, off in (("qm", 0), ("socat", 3)):
    cpu = [r[off] for r in rows]
    peak = [r[off + 1] / 1024 for r in rows]
    received = {int(r[off + 2]) for r in rows}
    print(f"{name}: cpu {statistics.median(cpu):.3f} s [{min(cpu):.3f}-{max(cpu):.3f}], "
          f"peak {statistics.median(peak):.1f} MiB [{min(peak):.1f}-{max(peak):.1f}], "
          f"client received {sorted(received)} bytes (expected {size})")
print("qm/socat median of paired CPU ratios: "
      f"{statistics.median(r[0] / r[3] for r in rows):.2f}x")
EOF
