#!/usr/bin/env bash
# Download queue benchmarks against a local media server:
#  (a) POST /api/downloads -> done for a 20 MB file, against the bare engine command:
#      the first download of a fresh server (3 s after it answers), then a later one;
#  (b) 40 links in one request until all are resolved, against one engine process
#      resolving all 40 in one call (and 40 sequential bare resolutions, for scale);
#  (c) GET /api/downloads for a client with 100 jobs under wrk, 64 connections.
# Usage: bench/downloads.sh [build dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
server_bin="$build/src/main/velunor-server"
tmp="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

mkdir -p "$tmp/media" "$tmp/bare"
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=655" -b:a 256k "$tmp/media/big.mp3"
for i in $(seq 1 40); do cp "$tmp/media/big.mp3" "$tmp/media/s$i.mp3" 2>/dev/null || true; done
media_port=18931
(cd "$tmp/media" && exec python3 -m http.server "$media_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
port=18932
KORVANT_DATA="$tmp/data" KORVANT_OUTPUT="$tmp/out" "$server_bin" --port "$port" >/dev/null 2>&1 &
pids+=($!)
sleep 1
base="http://127.0.0.1:$port"
media="http://127.0.0.1:$media_port"
now() { date +%s.%N; }

engine=(env PYTHONPATH="$root/engine" PYTHONUNBUFFERED=1 /usr/bin/python3 -m yt_dlp --ignore-config --color never
        --socket-timeout 30 --no-playlist --windows-filenames --continue -R 10 --fragment-retries 10 -J
        --ffmpeg-location "$(command -v ffmpeg)")

echo "== (a) 20 MB audio download, API vs bare engine =="
size=$(stat -c %s "$tmp/media/big.mp3")
echo "file: $((size / 1048576)) MiB"
t0=$(now)
"${engine[@]}" --no-simulate --newline -o "$tmp/bare/%(title).120B [%(id)s].%(ext)s" -f 'bestaudio/best' \
  -x --audio-format mp3 --audio-quality 320 --embed-metadata -- "$media/big.mp3" >/dev/null 2>&1
t1=$(now)
bare=$(echo "$t1 - $t0" | bc)
# One long-lived client polls (bench/client.py), so polling does not load the machine.
first=$(KORVANT_DATA="$tmp/fdata" KORVANT_OUTPUT="$tmp/fout" python3 "$root/bench/client.py" first-download "$server_bin" 18933 "$media/big.mp3" 3)
printf 'bare engine: %.2f s   first after start: %.2f s   ratio: %.3f (target <= 0.8)\n' "$bare" "$first" "$(echo "$first / $bare" | bc -l)"
api=$(python3 "$root/bench/client.py" add-done "$base" "$media/big.mp3")
printf 'bare engine: %.2f s   API to done: %.2f s   ratio: %.3f (target <= 0.8)\n' "$bare" "$api" "$(echo "$api / $bare" | bc -l)"

echo "== (b) 40 links resolved =="
t0=$(now)
for i in $(seq 1 40); do "${engine[@]}" --skip-download --flat-playlist -- "$media/s$i.mp3" >/dev/null 2>&1; done
t1=$(now)
sequential=$(echo "$t1 - $t0" | bc)
links=(); for i in $(seq 1 40); do links+=("$media/s$i.mp3"); done
t0=$(now)
"${engine[@]}" --skip-download --flat-playlist -- "${links[@]}" >/dev/null 2>&1
together=$(echo "$(now) - $t0" | bc)
pool=$(python3 "$root/bench/client.py" resolve-all "$base" client-resolve40 "${links[@]}")
one=$(echo "$sequential / 40" | bc -l)
printf '40 sequential bare: %.2f s (%.3f s each)   one process for all 40: %.2f s   API: %.2f s   ratio: %.3f (target <= 1.0)\n' \
  "$sequential" "$one" "$together" "$pool" "$(echo "$pool / $together" | bc -l)"
t0=$(now)
env PYTHONPATH="$root/engine" /usr/bin/python3 -m yt_dlp --version >/dev/null
t1=$(now)
printf 'engine start-up alone (--version): %.3f s of %.3f s per resolution\n' "$(echo "$t1 - $t0" | bc)" "$one"

echo "== (c) GET /api/downloads with 100 jobs, wrk 64 connections =="
links=(); for i in $(seq 0 99); do links+=("$media/s$(( i % 40 + 1 )).mp3"); done
python3 "$root/bench/client.py" resolve-all "$base" listclient "${links[@]}" >/dev/null
echo "answer size: $(curl -s "$base/api/downloads?c=listclient" | wc -c) bytes"
wrk -t2 -c64 -d10s --latency -H 'X-Client-Id: listclient' "$base/api/downloads" | grep -E 'Requests/sec|99%|Latency'
