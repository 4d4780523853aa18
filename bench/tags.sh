#!/usr/bin/env bash
# Tag writing and reading against Debian's python3-mutagen, in the same run on
# the same files: eleven fields and a 500 KB cover into 5 MB MP3, FLAC and M4A
# files, then everything read back. Both sides time each operation inside their
# own process (no start-up cost) and report the median.
#
#   bench/tags.sh [ROUNDS]        (default 20)
#
# Builds tags_bench in $BUILD_DIR (default build-bench, Release) unless
# TAGS_BENCH names a built binary.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-20}"
build="${BUILD_DIR:-$root/build-bench}"

bench="${TAGS_BENCH:-}"
if [ -z "$bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELUNOR_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 tags_bench >/dev/null
  bench="$build/bench/tags_bench"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

quiet=(ffmpeg -hide_banner -loglevel error -y -nostdin)
# Durations chosen so that each file comes out at about 5 MB.
"${quiet[@]}" -f lavfi -i "sine=frequency=440:duration=125" -ac 2 -c:a libmp3lame -b:a 320k \
  "$work/song.mp3"
"${quiet[@]}" -f lavfi -i "anoisesrc=duration=42:color=pink:amplitude=0.3" -ac 2 -c:a flac \
  "$work/song.flac"
"${quiet[@]}" -f lavfi -i "sine=frequency=440:duration=157" -ac 2 -c:a aac -b:a 256k \
  "$work/song.m4a"
# The libraries store a cover as opaque bytes; a JPEG start marker is all they look at.
{ printf '\xff\xd8\xff\xe0'; head -c 499996 /dev/urandom; } > "$work/cover.jpg"

echo "files: $(cd "$work" && stat -c '%n %s' song.* cover.jpg | tr '\n' ' ')"
"$bench" "$work" "$rounds" > "$work/ours.txt"
/usr/bin/python3 "$root/bench/tags_mutagen.py" "$work" "$rounds" > "$work/mutagen.txt"

printf '\n%-6s %-12s %12s %12s %8s\n' format operation "velunor ms" "mutagen ms" factor
join <(awk '{print $1"/"$2, $3}' "$work/ours.txt" | sort) \
     <(awk '{print $1"/"$2, $3}' "$work/mutagen.txt" | sort) |
  awk '{split($1, k, "/"); printf "%-6s %-12s %12.3f %12.3f %8.1f\n", k[1], k[2], $2, $3, $3 / $2}'
