#!/usr/bin/env bash
# Times the ten downloaders against the usual tools, from the same run:
#   - cold install of FILES files (~SIZE_MB MB in all) from jorv-publish serve on
#     127.0.0.1, against `curl --parallel --parallel-max 10` of the same files
#     followed by `sha1sum -c`;
#   - the same cold install by the real jorv-launcher process, from its start to the
#     first line of the application it launches (descriptor, signature, lock, free
#     space, downloads, launch), against the same baseline;
#   - warm verification (every file in place), against `sha1sum -c` alone.
# Prints the median of RUNS runs of each and the ratios.
#
# Usage: bench/download_bench.sh [BUILD_DIR]   (env: FILES=300, SIZE_MB=200, RUNS=3)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
FILES=${FILES:-300}
SIZE_MB=${SIZE_MB:-200}
RUNS=${RUNS:-3}
# shellcheck source=bench/published_app.sh
source bench/published_app.sh
setup_published_app download_bench
DRIVER=$BUILD/bench/download_bench

echo "making $FILES files, ~$SIZE_MB MB, in 30 folders"
per_file=$((SIZE_MB * 1024 * 1024 / FILES))
for ((i = 0; i < FILES; i++)); do
  folder=$WORK/published/app/part$((i % 30))
  mkdir -p "$folder"
  head -c $((per_file / 2 + (i * 7919) % per_file)) /dev/urandom >"$folder/file$i.bin"
done
mkdir -p "$WORK/published/app"
printf '#!/bin/sh\necho bench application started\n' >"$WORK/published/app/run.sh"
(cd "$WORK/published" && find . -type f | sed 's|^\./||' | sort >"$WORK/names.txt")
(cd "$WORK/published" && xargs sha1sum <"$WORK/names.txt" >"$WORK/sums.txt")

serve_published_app

# shellcheck source=bench/timing.sh
source bench/timing.sh

curl_config() {
  while read -r name; do
    printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$base" "$name" "$1" "$name"
  done <"$WORK/names.txt"
}
curl_then_sha1sum() {
  curl --silent --no-progress-meter --fail --create-dirs --parallel --parallel-max 10 --config "$WORK/curl.cfg" &&
    (cd "$1" && sha1sum --quiet -c "$WORK/sums.txt")
}
launcher_cold() { rm -rf "$WORK/dest" && "$DRIVER" "$WORK/descriptor.xml" "$WORK/dest"; }
# On a cold destination.
program_cold_ms() { rm -rf "$WORK/home" && start_to_app_ms; }

cold_ours=() cold_program=() cold_curl=() warm_ours=() warm_sha=()
for ((run = 0; run < RUNS; run++)); do
  cold_ours+=("$(elapsed_ms launcher_cold)")
  cold_program+=("$(program_cold_ms)")
  warm_ours+=("$(elapsed_ms "$DRIVER" "$WORK/descriptor.xml" "$WORK/dest")")
  rm -rf "$WORK/curl-dest" && curl_config "$WORK/curl-dest" >"$WORK/curl.cfg"
  cold_curl+=("$(elapsed_ms curl_then_sha1sum "$WORK/curl-dest")")
  warm_sha+=("$(elapsed_ms bash -c "cd '$WORK/curl-dest' && sha1sum --quiet -c '$WORK/sums.txt'")")
done
"$DRIVER" "$WORK/descriptor.xml" "$WORK/dest" | grep -q "skipped=$((FILES + 1)) failed=0" ||
  { echo "warm run did not skip every file" >&2; exit 1; }

co=$(printf '%s\n' "${cold_ours[@]}" | median) cc=$(printf '%s\n' "${cold_curl[@]}" | median)
cp=$(printf '%s\n' "${cold_program[@]}" | median)
wo=$(printf '%s\n' "${warm_ours[@]}" | median) ws=$(printf '%s\n' "${warm_sha[@]}" | median)
printf '%-44s %8s %8s %7s\n' "($FILES files, $(du -sm "$WORK/published" | cut -f1) MB, median of $RUNS)" ours baseline ratio
awk -v o="$co" -v b="$cc" 'BEGIN { printf "%-44s %6d ms %6d ms %6.2fx\n", "cold install vs curl --parallel + sha1sum -c", o, b, o / b }'
awk -v o="$cp" -v b="$cc" 'BEGIN { printf "%-44s %6d ms %6d ms %6.2fx\n", "launcher process, start to app, vs the same", o, b, o / b }'
awk -v o="$wo" -v b="$ws" 'BEGIN { printf "%-44s %6d ms %6d ms %6.2fx\n", "warm verification vs sha1sum -c", o, b, o / b }'
