#!/usr/bin/env bash
# `qm whoami` with an API key against bench/fast_server.py on loopback, beside
# `curl URL1 URL2` fetching the same two URLs (the key check and the project lookup) in one
# run. Over HTTPS the server's certificate comes from a throw-away CA made here with the
# openssl command, reached in four ways:
#   file     SSL_CERT_FILE: a 146-certificate bundle (the CA, a second throw-away CA and the
#            system bundle's certificates)
#   dir      SSL_CERT_DIR: a Debian-style directory (the system's certificate links, the CA,
#            hash links made by `openssl rehash`)
#   both     both of the above
#   neither  no variable: the same directory is bind-mounted over /etc/ssl/certs in a
#            private mount namespace (`unshare -m`, needs root), as if the CA had been
#            installed on the system; its ca-certificates.crt is the system bundle plus the CA
#   http     plain HTTP
#   http-roots  plain HTTP with SSL_CERT_FILE and SSL_CERT_DIR set to the system's bundle and
#            directory, as some machines' environments have them (no TLS, so nothing to load)
# The server counts connections and TLS handshakes per run (one each expected).
#
#   bench/whoami.sh [VARIANT...]        (default: all six; RUNS=40 paired runs each)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs="${RUNS:-40}"
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(file dir both neither http http-roots)

# The throw-away CA and the server's certificate for 127.0.0.1.
cd "$scratch"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=qm bench CA" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=qm bench other CA" -keyout other.key -out other.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout server.key -out server.csr 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
  "extendedKeyUsage=serverAuth" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null

system_bundle=/etc/ssl/certs/ca-certificates.crt
cat ca.pem other.pem "$system_bundle" >bundle.pem
mkdir certs
cp -P /etc/ssl/certs/*.pem certs/
cp ca.pem certs/qm-bench-ca.pem
cat "$system_bundle" ca.pem >certs/ca-certificates.crt
openssl rehash certs 2>/dev/null
echo "bundle: $(grep -c 'BEGIN CERTIFICATE' bundle.pem) certificates;" \
  "directory: $(ls certs | wc -l) entries"
cd - >/dev/null

start_server tls_port tls_control --cert "$scratch/server.pem" --key "$scratch/server.key"
start_server http_port http_control

home="$scratch/home"
mkdir -p "$home"
export HOME="$home" QUILLMARSH_API_KEY=bench-key
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE QUILLMARSH_PAT QUILLMARSH_ORGANIZATION_ID \
  QUILLMARSH_PROJECT_ID

# compare VARIANT BASE_URL CONTROL_PORT [PREFIX...]: the prefix runs the measurement (with
# its environment or in a namespace).
compare() {
  local variant="$1" base="$2" control="$3"
  shift 3
  local urls="$base/platform/v1/keys/introspect"
  urls+=" $base/platform/v1/organizations/org-bench/projects/proj-bench"
  echo
  echo "== whoami: $variant"
  "$@" env QUILLMARSH_API_URL="$base" "$QM_BIN" whoami | sed -n '/API Key/,$p'
  "$@" env QUILLMARSH_API_URL="$base" "${measure[@]}" --runs "$runs" --stats "$control" \
    --gnu-time "qm=$QM_BIN whoami" \
    "curl=curl -s -H 'Authorization: Bearer bench-key' -H 'Accept: application/json' $urls"
}

https="https://127.0.0.1:$tls_port"
for variant in "${variants[@]}"; do
  case "$variant" in
    file) compare file "$https" "$tls_control" env SSL_CERT_FILE="$scratch/bundle.pem" ;;
    dir) compare dir "$https" "$tls_control" env SSL_CERT_DIR="$scratch/certs" ;;
    both)
      compare both "$https" "$tls_control" \
        env SSL_CERT_FILE="$scratch/bundle.pem" SSL_CERT_DIR="$scratch/certs" ;;
    neither)
      compare neither "$https" "$tls_control" unshare -m --propagation private \
        sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$scratch/certs" ;;
    http) compare http "http://127.0.0.1:$http_port" "$http_control" env ;;
    http-roots)
      compare http-roots "http://127.0.0.1:$http_port" "$http_control" \
        env SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt SSL_CERT_DIR=/etc/ssl/certs ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
  esac
done
