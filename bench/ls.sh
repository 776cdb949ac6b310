#!/usr/bin/env bash
# `qm sbx ls --all` reading a sandbox list of PAGES pages (default 1,000) of PAGE_SIZE records
# (default 20) from bench/fast_server.py on loopback, beside `curl` fetching the same pages
# (the same URLs, one connection, the bodies to /dev/null) in one run. Measured by
# bench/measure.py: RUNS pairs (default 20), interleaved, CPU from wait4, peak memory.
#
#   bench/ls.sh                              (QM_BIN=..., RUNS=..., PAGES=..., PAGE_SIZE=...)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs="${RUNS:-20}"
pages="${PAGES:-1000}"
page_size="${PAGE_SIZE:-20}"

start_server port control --list-pages "$pages" --list-page-size "$page_size"
base="http://127.0.0.1:$port"
list="$base/v1/namespaces/default/sandboxes"

home="$scratch/home"
mkdir -p "$home"
export HOME="$home" QUILLMARSH_API_URL="$base" QUILLMARSH_PAT=bench-token \
  QUILLMARSH_ORGANIZATION_ID=org-bench QUILLMARSH_PROJECT_ID=proj-bench
unset QUILLMARSH_API_KEY SSL_CERT_FILE SSL_CERT_DIR

# curl reads its URLs from a file, as qm follows them from page to page.
{
  echo 'header = "Authorization: Bearer bench-token"'
  echo 'header = "Accept: application/json"'
  echo "url = \"$list\""
  for ((k = 1; k < pages; k++)); do echo "url = \"$list?nextToken=$((k * page_size))\""; done
} >"$scratch/curl.conf"

rows="$("$QM_BIN" sbx ls --all | wc -l)"
bytes="$(curl -s -K "$scratch/curl.conf" | wc -c)"
echo "sbx ls: $pages pages of $page_size records, $bytes bytes; qm printed $rows lines"
"${measure[@]}" --runs "$runs" --stats "$control" --gnu-time \
  "qm=$QM_BIN sbx ls --all" "curl=curl -s -K $scratch/curl.conf"
