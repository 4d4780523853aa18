#!/usr/bin/env bash
# Song look-up and image proxy benchmarks, all on loopback:
#  (a) best_match against two fake catalogues that each answer after 200 ms: wall
#      time with both catalogue queries under way together, against the same
#      look-up with its requests one after the other (target: at most 0.6 times);
#  (b) GET /api/img for a cached picture under wrk, 64 connections: requests per
#      second; the picture server (real HTTPS, a CA made here) must see one request.
#
#   bench/lookup.sh [ROUNDS]      (default 10)
#
# Builds lookup_bench and velunor-server in $BUILD_DIR (default build-bench, Release).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-10}"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELUNOR_TESTS=OFF >/dev/null
ninja -C "$build" -j2 lookup_bench velunor-server >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== (a) best_match: catalogue queries together vs one after the other =="
"$build/bench/lookup_bench" match "$rounds" 200

echo
echo "== (b) image proxy, cached picture, wrk -t2 -c64 -d10s =="
# A CA of our own and a certificate for localhost, trusted through SSL_CERT_FILE.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=Bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=600x600:rate=1" -frames:v 1 "$work/cover.jpg"

pictures_port=18941
server_port=18942
"$build/bench/lookup_bench" pictures "$pictures_port" "$work/server.pem" "$work/server.key" "$work/cover.jpg" &
pids+=($!)
mkdir -p "$work/data" "$work/out"
printf '{"cover_hosts": ["localhost"]}' >"$work/data/settings.json"
SSL_CERT_FILE="$work/ca.pem" KORVANT_DATA="$work/data" KORVANT_OUTPUT="$work/out" \
  "$build/src/main/velunor-server" --port "$server_port" >/dev/null 2>&1 &
pids+=($!)
sleep 1

u="https%3A%2F%2Flocalhost%3A${pictures_port}%2Fcover.jpg"
url="http://127.0.0.1:$server_port/api/img?u=$u"
echo "picture: $(stat -c %s "$work/cover.jpg") bytes; first answer: $(curl -s -o /dev/null -w '%{http_code}' "$url")"
wrk -t2 -c64 -d10s "$url" | grep -E "Requests/sec|Latency|Non-2xx"
echo "requests that reached the picture server: $(curl -sk "https://localhost:$pictures_port/hits")"
