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
WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-download-bench.XXXXXX")
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target download_bench jorv-publish jorv-launcher -j2 >/dev/null
DRIVER=$BUILD/bench/download_bench
PUBLISH=$BUILD/tools/publish/jorv-publish
LAUNCHER=$BUILD/src/gui/jorv-launcher
# The launcher checks descriptors against the development key the build made.
KEY=$(sed -n 's/^JORV_DEV_PRIVATE_KEY_FILE:INTERNAL=//p' "$BUILD/CMakeCache.txt")
[[ -f "$KEY" ]] || { echo "the build has no development key to sign with" >&2; exit 1; }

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

port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 30000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
base=http://127.0.0.1:$port/files
"$PUBLISH" descriptor --output "$WORK/descriptor.xml" --base "$base" --app Bench \
  --destination '${cacheDir}/bench' --launch /app/run.sh --chmod +x=app/run.sh \
  "$WORK/published" >/dev/null
"$PUBLISH" serve --port "$port" --descriptor "$WORK/descriptor.xml" --signing-key "$KEY" \
  --descriptor-path /bench.xml --files "$WORK/published" --files-path /files/ >"$WORK/server.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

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
# Milliseconds from the launcher's start to the application's first line, on a
# cold destination; the launcher then runs to its own end before the next run.
program_cold_ms() {
  rm -rf "$WORK/home"
  local start seen
  start=$(date +%s%N)
  seen=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/home" QT_QPA_PLATFORM=offscreen \
    "$LAUNCHER" "jorv-launcher://127.0.0.1:$port/bench.xml" 2>/dev/null |
    while IFS= read -r line; do
      [[ $line == *"bench application started"* ]] && date +%s%N
    done)
  [[ -n "$seen" ]] || { echo "the launcher did not start the application" >&2; exit 1; }
  echo $(((seen - start) / 1000000))
}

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
