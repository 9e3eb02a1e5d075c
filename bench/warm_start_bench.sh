#!/usr/bin/env bash
# Times the real jorv-launcher process from its start to the first line of the
# application it launches, warm (every file installed and recorded), for an
# application of FILES files (~SIZE_MB MB in all) served by jorv-publish serve on
# 127.0.0.1, against `sha1sum -c` of the same installed files, in the same run.
# Also times the same start with --verify (every file read again).
# Prints the median of RUNS runs of each and the ratios.
#
# Usage: bench/warm_start_bench.sh [BUILD_DIR]   (env: FILES=20, SIZE_MB=1024, RUNS=5)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
FILES=${FILES:-20}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}
# shellcheck source=bench/published_app.sh
source bench/published_app.sh
setup_published_app

echo "making $FILES files, ~$SIZE_MB MB"
mkdir -p "$WORK/published/app/lib"
per_file=$((SIZE_MB * 1024 * 1024 / FILES))
for ((i = 0; i < FILES; i++)); do
  head -c "$per_file" /dev/urandom >"$WORK/published/app/lib/part$i.bin"
done
printf '#!/bin/sh\necho bench application started\n' >"$WORK/published/app/run.sh"

serve_published_app

# shellcheck source=bench/timing.sh
source bench/timing.sh

echo "installing (cold, not timed)"
start_to_app_ms >/dev/null
# The destination's place follows the build's platform folders.
DEST=$(dirname "$(dirname "$(find "$WORK/home" -path '*/bench/.jorv-install/record')")")
(cd "$WORK/published" && find . -type f | sed 's|^\./||' | sort | xargs sha1sum >"$WORK/sums.txt")
(cd "$DEST" && sha1sum --quiet -c "$WORK/sums.txt") || { echo "the install differs" >&2; exit 1; }
[[ -f "$DEST/.jorv-install/record" ]] || { echo "no verified-install record" >&2; exit 1; }

warm=() verify=() sha=()
for ((run = 0; run < RUNS; run++)); do
  warm+=("$(start_to_app_ms)")
  sha+=("$(elapsed_ms bash -c "cd '$DEST' && sha1sum --quiet -c '$WORK/sums.txt'")")
  verify+=("$(start_to_app_ms --verify)")
done

w=$(printf '%s\n' "${warm[@]}" | median) s=$(printf '%s\n' "${sha[@]}" | median)
v=$(printf '%s\n' "${verify[@]}" | median)
echo "warm runs: ${warm[*]} ms; sha1sum -c: ${sha[*]} ms; --verify: ${verify[*]} ms"
printf '%-48s %8s %8s %7s\n' "($((FILES + 1)) files, $(du -sm "$DEST" | cut -f1) MB, median of $RUNS)" ours sha1sum ratio
awk -v o="$w" -v b="$s" 'BEGIN { printf "%-48s %6d ms %6d ms %6.2fx\n", "warm start to app (recorded) vs sha1sum -c", o, b, o / b }'
awk -v o="$v" -v b="$s" 'BEGIN { printf "%-48s %6d ms %6d ms %6.2fx\n", "warm start to app with --verify vs sha1sum -c", o, b, o / b }'
