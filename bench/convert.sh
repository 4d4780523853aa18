#!/usr/bin/env bash
# Conversion through the API against the bare ffmpeg command, and a 1 GiB upload
# against dd on the same disk, in one run.
#
#   bench/convert.sh [SECONDS]       (default 60: length of the 720p test video)
#
# Part 1: a SECONDS-long 1280x720 video converted to MP3 and to WebM, once with the
#   exact ffmpeg command line the server runs (bare), once through POST /api/convert
#   and polling GET /api/convert until the task is done (upload, queue, duration
#   probe, run, tag carry-over, move). Target: API <= 1.05 x bare + 100 ms.
# Part 2: a 1 GiB upload to POST /api/convert (refused after it is stored, so only
#   the upload is timed) against dd writing the same bytes into the server's data
#   folder; the server's resident memory is sampled every 20 ms during the upload.
#   Targets: >= 0.8 x dd throughput, <= 8 MiB above idle.
#
# The server is $VELUNOR_SERVER, else $BUILD_DIR/src/main/velunor-server (BUILD_DIR
# defaults to build/). SKIP_VIDEO=1 or SKIP_UPLOAD=1 leave a part out; TARGETS="mp3"
# picks the video targets.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
server_bin="${VELUNOR_SERVER:-${BUILD_DIR:-$root/build}/src/main/velunor-server}"
client="bench-client-1"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

start_server() {
  mkdir -p "$work/data" "$work/out" "$work/home"
  KORVANT_DATA="$work/data" KORVANT_OUTPUT="$work/out" HOME="$work/home" KORVANT_MAX_UPLOAD_MB=4096 \
    "$server_bin" --port 0 > "$work/server.out" 2> "$work/server.err" &
  server_pid=$!
  for _ in $(seq 200); do
    port="$(grep -o 'http://[^ ]*:[0-9]*/' "$work/server.out" 2>/dev/null | grep -o '[0-9]*/$' | tr -d / || true)"
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "server did not start"; cat "$work/server.err"; exit 1; }
  base="http://127.0.0.1:$port"
  # The first request waits for the encoder probe; keep that out of the timings.
  curl -s "$base/api/config" > /dev/null
}

task_status() {  # task_status ID: the status of a task, read from the list without a JSON tool
  curl -s -H "X-Client-Id: $client" "$base/api/convert" |
    grep -o "\"id\":\"$1\"[^}]*" | grep -o '"status":"[a-z]*"' | cut -d'"' -f4
}

via_api() {  # via_api FILE TARGET: "total after_upload" seconds until the task is done
  local t0 t1 id status
  t0="$(now)"
  id="$(curl -s -H "X-Client-Id: $client" -F "files=@$1" -F "target=$2" -F quality=high "$base/api/convert" |
        grep -o '"id":"[0-9a-f]*"' | head -1 | cut -d'"' -f4)"
  t1="$(now)"
  # Polling as a browser does; the 50 ms step is within the 100 ms allowance.
  while true; do
    status="$(task_status "$id")"
    [ "$status" = done ] && break
    [ "$status" = error ] && { echo "task $id failed" >&2; exit 1; }
    sleep 0.05
  done
  local t2
  t2="$(now)"
  echo "$(elapsed "$t0" "$t2") $(elapsed "$t1" "$t2")"
}

bare() {  # bare FILE TARGET ARGS...: the server's command line, run directly
  local src="$1" target="$2" t0
  shift 2
  t0="$(now)"
  ffmpeg -hide_banner -nostdin -y -i "$src" "$@" -progress pipe:1 -nostats "$work/bare.$target" > /dev/null 2>&1
  elapsed "$t0" "$(now)"
}

start_server
echo "server: $server_bin (pid $server_pid)"

if [ -z "${SKIP_VIDEO:-}" ]; then
  src="$work/video.mp4"
  ffmpeg -hide_banner -loglevel error -y -nostdin -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=$seconds" \
    -f lavfi -i "sine=frequency=440:duration=$seconds" -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -c:a aac -b:a 192k -shortest "$src"
  echo "video: ${seconds}s 1280x720, $(stat -c %s "$src") bytes"
  printf '%-6s %8s %8s %14s %8s %s\n' target "bare s" "api s" "after upload s" "limit s" result
  for target in ${TARGETS:-mp3 webm}; do
    case "$target" in
      mp3) args=(-map 0:a:0 -vn -c:a libmp3lame -b:a 320k -map_metadata 0) ;;
      webm) args=(-c:v libvpx-vp9 -crf 30 -b:v 0 -row-mt 1 -c:a libopus -b:a 128k -map_metadata 0) ;;
    esac
    b="$(bare "$src" "$target" "${args[@]}")"
    read -r a after <<< "$(via_api "$src" "$target")"
    limit="$(python3 -c "import sys; print(f'{float(sys.argv[1]) * 1.05 + 0.1:.3f}')" "$b")"
    verdict="$(python3 -c "import sys; l = float(sys.argv[3]); print(('ok' if float(sys.argv[1]) <= l else 'MISSED') + ' (after upload: ' + ('ok' if float(sys.argv[2]) <= l else 'MISSED') + ')')" "$a" "$after" "$limit")"
    printf '%-6s %8s %8s %14s %8s %s\n' "$target" "$b" "$a" "$after" "$limit" "$verdict"
  done
fi

if [ -z "${SKIP_UPLOAD:-}" ]; then
  big="$work/big.bin"
  head -c 1073741824 /dev/urandom > "$big"
  sync
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
  idle="$(rss)"
  : > "$work/rss"
  ( while kill -0 "$server_pid" 2>/dev/null; do rss >> "$work/rss"; sleep 0.02; done ) &
  sampler=$!
  t0="$(now)"
  curl -s -o "$work/upload.json" -H "X-Client-Id: $client" -F "files=@$big" -F target=mp3 "$base/api/convert"
  upload_s="$(elapsed "$t0" "$(now)")"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak="$(sort -n "$work/rss" | tail -1)"
  grep -q 'wird nicht unterstützt' "$work/upload.json" || { echo "unexpected answer: $(cat "$work/upload.json")"; exit 1; }

  t0="$(now)"
  dd if="$big" of="$work/data/dd.bin" bs=1M status=none
  dd_s="$(elapsed "$t0" "$(now)")"
  rm -f "$work/data/dd.bin"

  python3 - "$upload_s" "$dd_s" "$idle" "$peak" <<'PY'
import sys
upload_s, dd_s, idle, peak = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
gib = 1024.0
up, dd = gib / upload_s, gib / dd_s
extra = (peak - idle) / 1024
print(f"upload 1 GiB: {upload_s:.2f} s = {up:.0f} MiB/s; dd: {dd_s:.2f} s = {dd:.0f} MiB/s; "
      f"ratio {up / dd:.2f} (target >= 0.80: {'ok' if up / dd >= 0.8 else 'MISSED'})")
print(f"memory: idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, +{extra:.1f} MiB "
      f"(target <= 8 MiB: {'ok' if extra <= 8 else 'MISSED'})")
PY
fi
