#!/usr/bin/env bash
# Times applying one patch as the launcher does (bench/patch_apply_bench.cpp: the
# earlier version mapped, the result checked against its SHA-1 and SHA-256 on the
# way) against `zstd -d --patch-from` on the same files, and prints the peak
# resident memory of each. The later version is the earlier one with 1 MiB put in
# the middle and a few bytes changed; the patch is made by `zstd --patch-from`.
# Prints the median of RUNS runs and the ratio (above 1: ours is faster).
#
# Usage: bench/patch_apply_bench.sh [BUILD_DIR]   (env: SIZE_MB=256, RUNS=3)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-256}
RUNS=${RUNS:-3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target patch_apply_bench -j2 >/dev/null
DRIVER=$BUILD/bench/patch_apply_bench
# shellcheck source=bench/timing.sh
source bench/timing.sh

half=$((SIZE_MB / 2 * 1024 * 1024))
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/old.bin"
{ head -c $half "$WORK/old.bin"; head -c 1048576 /dev/urandom; tail -c +$((half + 1)) "$WORK/old.bin"; } >"$WORK/new.bin"
printf 'CHANGED!' | dd of="$WORK/new.bin" bs=1 seek=$((half / 3)) conv=notrunc 2>/dev/null
zstd -q -f -3 --patch-from="$WORK/old.bin" "$WORK/new.bin" -o "$WORK/patch.zst" 2>/dev/null
size=$(stat -c %s "$WORK/new.bin")
sha1=$(sha1sum "$WORK/new.bin" | cut -c1-40)
sha256=$(sha256sum "$WORK/new.bin" | cut -c1-64)
ours() { "$DRIVER" "$WORK/old.bin" "$WORK/patch.zst" "$WORK/ours.bin" "$size" "$sha1" "$sha256"; }
theirs() { zstd -q -d -f --memory=2048MB --patch-from="$WORK/old.bin" "$WORK/patch.zst" -o "$WORK/theirs.bin"; }

o=() t=()
for ((run = 0; run < RUNS; run++)); do
  o+=("$(elapsed_ms ours)")
  t+=("$(elapsed_ms theirs)")
done
cmp -s "$WORK/ours.bin" "$WORK/new.bin" && cmp -s "$WORK/theirs.bin" "$WORK/new.bin" ||
  { echo "a result differs from the later version" >&2; exit 1; }
om=$(/usr/bin/time -f %M bash -c "$(declare -f ours); DRIVER='$DRIVER' WORK='$WORK' size=$size sha1=$sha1 sha256=$sha256 ours" 2>&1 >/dev/null | tail -1)
tm=$(/usr/bin/time -f %M bash -c "$(declare -f theirs); WORK='$WORK' theirs" 2>&1 >/dev/null | tail -1)
oo=$(printf '%s\n' "${o[@]}" | median) tt=$(printf '%s\n' "${t[@]}" | median)
printf '%-46s %8s %8s %7s\n' "($SIZE_MB MB + 1 MiB, patch $(stat -c %s "$WORK/patch.zst") B, median of $RUNS)" ours zstd speed
awk -v o="$oo" -v b="$tt" 'BEGIN { printf "%-46s %6d ms %6d ms %6.2fx\n", "apply (+ SHA-1, SHA-256) vs zstd -d --patch-from", o, b, b / o }'
awk -v o="$om" -v b="$tm" 'BEGIN { printf "%-46s %5d MiB %5d MiB\n", "peak resident memory", o / 1024, b / 1024 }'
