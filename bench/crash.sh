#!/usr/bin/env bash
# The long crash run: 100 times kill -9 of the server at a random moment while jobs
# are added, reordered, paused, cancelled and downloaded from the fake platform, with
# a restart each time. Checks after every kill that jobs.json parses and holds every
# job but the cancelled or removed ones; at the end that every job finishes whole,
# that interrupted downloads continued from their .part files and that no process is
# left. The suite runs the same test with 10 kills.
# Usage: bench/crash.sh [build dir] [kills] [seed]   (default: build 100, a random seed)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
export VELUNOR_SOURCE_DIR="$root"
export VELUNOR_CRASH_KILLS="${2:-100}"
[ -n "${3:-}" ] && export VELUNOR_CRASH_SEED="$3"
start=$(date +%s)
"$build/tests/integration/integration_crash" --gtest_filter='CrashRun.*'
echo "crash: $VELUNOR_CRASH_KILLS kills in $(( $(date +%s) - start )) s"
