#!/usr/bin/env bash
# Times the ten downloaders against the usual tools, from the same run:
#   - cold install of FILES files (~SIZE_MB MB in all) from jorv-publish serve on
#     127.0.0.1, against `curl --parallel --parallel-max 10` of the same files
#     followed by `sha1sum -c`;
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
cmake --build "$BUILD" --target download_bench jorv-publish -j2 >/dev/null
DRIVER=$BUILD/bench/download_bench
PUBLISH=$BUILD/tools/publish/jorv-publish

echo "making $FILES files, ~$SIZE_MB MB, in 30 folders"
per_file=$((SIZE_MB * 1024 * 1024 / FILES))
for ((i = 0; i < FILES; i++)); do
  folder=$WORK/published/app/part$((i % 30))
  mkdir -p "$folder"
  head -c $((per_file / 2 + (i * 7919) % per_file)) /dev/urandom >"$folder/file$i.bin"
done
(cd "$WORK/published" && find . -type f | sed 's|^\./||' | sort >"$WORK/names.txt")
(cd "$WORK/published" && xargs sha1sum <"$WORK/names.txt" >"$WORK/sums.txt")

"$PUBLISH" keygen "$WORK/key.pem" "$WORK/public.txt" >/dev/null
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 30000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
base=http://127.0.0.1:$port/files
"$PUBLISH" descriptor --output "$WORK/descriptor.xml" --base "$base" "$WORK/published" >/dev/null
"$PUBLISH" serve --port "$port" --descriptor "$WORK/descriptor.xml" --signing-key "$WORK/key.pem" \
  --files "$WORK/published" --files-path /files/ >"$WORK/server.log" 2>&1 &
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

cold_ours=() cold_curl=() warm_ours=() warm_sha=()
for ((run = 0; run < RUNS; run++)); do
  cold_ours+=("$(elapsed_ms launcher_cold)")
  warm_ours+=("$(elapsed_ms "$DRIVER" "$WORK/descriptor.xml" "$WORK/dest")")
  rm -rf "$WORK/curl-dest" && curl_config "$WORK/curl-dest" >"$WORK/curl.cfg"
  cold_curl+=("$(elapsed_ms curl_then_sha1sum "$WORK/curl-dest")")
  warm_sha+=("$(elapsed_ms bash -c "cd '$WORK/curl-dest' && sha1sum --quiet -c '$WORK/sums.txt'")")
done
"$DRIVER" "$WORK/descriptor.xml" "$WORK/dest" | grep -q "skipped=$FILES failed=0" ||
  { echo "warm run did not skip every file" >&2; exit 1; }

co=$(printf '%s\n' "${cold_ours[@]}" | median) cc=$(printf '%s\n' "${cold_curl[@]}" | median)
wo=$(printf '%s\n' "${warm_ours[@]}" | median) ws=$(printf '%s\n' "${warm_sha[@]}" | median)
printf '%-44s %8s %8s %7s\n' "($FILES files, $(du -sm "$WORK/published" | cut -f1) MB, median of $RUNS)" ours baseline ratio
awk -v o="$co" -v b="$cc" 'BEGIN { printf "%-44s %6d ms %6d ms %6.2fx\n", "cold install vs curl --parallel + sha1sum -c", o, b, o / b }'
awk -v o="$wo" -v b="$ws" 'BEGIN { printf "%-44s %6d ms %6d ms %6.2fx\n", "warm verification vs sha1sum -c", o, b, o / b }'
