# Shared set-up of the benchmark scripts: the qm binary, a scratch directory removed on
# exit, and bench/fast_server.py started on free ports.
#   QM_BIN   the qm to measure (default build-bench/qm, the Release build of `make bench`;
#            else build-rel/qm, else build/qm)
#   RUNS     paired runs per comparison

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -z "${QM_BIN:-}" ]; then
  for QM_BIN in "$bench_root"/build-bench/qm "$bench_root"/build-rel/qm "$bench_root"/build/qm; do
    [ -x "$QM_BIN" ] && break
  done
fi
[ -x "$QM_BIN" ] || { echo "qm not found at $QM_BIN; build it first or set QM_BIN" >&2; exit 1; }
measure=(python3 "$bench_root/bench/measure.py")

scratch="$(mktemp -d)"
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_server VAR_PORT VAR_CONTROL [fast_server.py options...]: sets the two port variables.
start_server() {
  local -n port_var="$1" control_var="$2"
  shift 2
  port_var="$(free_port)"
  control_var="$(free_port)"
  python3 "$bench_root/bench/fast_server.py" --port "$port_var" --control-port "$control_var" "$@" &
  server_pids+=("$!")
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$control_var/stats" && return 0
    sleep 0.05
  done
  echo "benchmark server did not start" >&2
  exit 1
}

echo "qm: $QM_BIN ($("$QM_BIN" --version)); $(curl --version | head -1 | cut -d' ' -f1-3)"
