#!/usr/bin/env bash
# Measures the CPU time the launcher spends watching a child that runs for
# SECONDS (default 10): the whole launcher process, from the start of the launch
# to its outcome (the child's own time is not counted). Fails when it exceeds
# LIMIT CPU seconds (default 0.1, that is 1% of one core over 10 s).
#
# Usage: bench/launcher_watch_cpu.sh [BUILD_DIR]   (env: SECONDS_WATCHED=10, LIMIT=0.1)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECONDS_WATCHED=${SECONDS_WATCHED:-10}
LIMIT=${LIMIT:-0.1}

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target launcher_watch_bench -j2 >/dev/null

result=$("$BUILD/bench/launcher_watch_bench" "$SECONDS_WATCHED" | tail -n 1)
cpu=$(sed -n 's/.*cpu_seconds=\([0-9.]*\).*/\1/p' <<<"$result")
wall=$(sed -n 's/.*wall_seconds=\([0-9.]*\).*/\1/p' <<<"$result")
[[ -n "$cpu" && -n "$wall" ]] || { echo "unexpected driver output: $result" >&2; exit 1; }

awk -v cpu="$cpu" -v wall="$wall" -v limit="$LIMIT" 'BEGIN {
  printf "watched a child for %.2f s: launcher CPU %.4f s (%.3f%% of one core), limit %.3f s\n",
         wall, cpu, 100 * cpu / wall, limit
  exit !(cpu <= limit)
}'
