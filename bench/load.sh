#!/usr/bin/env bash
# Load through the shipped nginx site (deploy/nginx.conf) in front of two server-mode
# instances on loopback, driven by bench/load (one epoll thread): 1000 visitors by
# default, each with its own address, client id and three finished jobs, poll their
# list once a second for 60 s. Goal: no failed request, no 5xx, p99 at most 50 ms;
# the generator's, nginx's and the instances' CPU are printed beside it. Bounded: the
# visitors stop at the end of the run, and every request gives up after 10 s.
# Usage: bench/load.sh [build dir] [visitors] [seconds]   (default: build 1000 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
export VELUNOR_SOURCE_DIR="$root"
# One socket per visitor, plus nginx's and the instances'.
ulimit -n 65536 2>/dev/null || true
exec "$build/bench/load" "${2:-1000}" "${3:-60}" 3 1000
