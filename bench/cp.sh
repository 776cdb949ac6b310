#!/usr/bin/env bash
# File copy: `qm sbx cp` of a file of SIZE_MIB MiB (default 1024) of random bytes up to and
# down from bench/fast_server.py on loopback, beside curl moving the same bytes to and from
# the same server (`curl -T FILE URL` up, `curl -o DEST URL` down). The server drops uploaded
# bytes as they come and serves downloads with sendfile(2); it reports its own CPU time per
# run, which shows whether a run waited on it.
#
# Downloads land in DEST_DIR (default /dev/shm, so that the disk does not decide the
# figures; qm flushes its download to disk before it renames it into place, curl does not,
# so on a disk the two do different work). The API URL is a local one, so `qm sbx cp` makes
# exactly one request (no sandbox lookup).
#
#   bench/cp.sh [up|down]...        (default: both; RUNS=5 paired runs each)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs="${RUNS:-5}"
size_mib="${SIZE_MIB:-1024}"
dest_dir="${DEST_DIR:-/dev/shm}"
directions=("$@")
[ ${#directions[@]} -gt 0 ] || directions=(up down)

source_file="$scratch/source.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$source_file"
out="$(mktemp -d -p "$dest_dir")"
trap 'cleanup; rm -rf "$out"' EXIT

start_server port control --download "$source_file"
base="http://127.0.0.1:$port"
url="$base/api/v1/files?path=/tmp/big.bin"
export HOME="$scratch" QUILLMARSH_API_URL="$base" QUILLMARSH_SANDBOX_PROXY_URL="$base" \
  QUILLMARSH_API_KEY=bench-key
curl_headers="-H 'Host: web.local' -H 'Authorization: Bearer bench-key'"

for direction in "${directions[@]}"; do
  echo
  case "$direction" in
    up)
      echo "== cp up: $size_mib MiB"
      "$QM_BIN" sbx cp "$source_file" web:/tmp/big.bin
      "${measure[@]}" --runs "$runs" --stats "$control" --gnu-time \
        "qm=$QM_BIN sbx cp $source_file web:/tmp/big.bin" \
        "curl=curl -s -T $source_file $curl_headers $url"
      ;;
    down)
      echo "== cp down: $size_mib MiB into $dest_dir"
      "$QM_BIN" sbx cp web:/tmp/big.bin "$out/qm.bin"
      cmp "$source_file" "$out/qm.bin"
      "${measure[@]}" --runs "$runs" --stats "$control" --gnu-time \
        "qm=$QM_BIN sbx cp web:/tmp/big.bin $out/qm.bin" \
        "curl=curl -s -o $out/curl.bin $curl_headers $url"
      cmp "$source_file" "$out/curl.bin"
      ;;
    *) echo "unknown direction $direction" >&2; exit 2 ;;
  esac
done
