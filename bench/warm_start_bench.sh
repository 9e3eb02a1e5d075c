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
WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-warm-bench.XXXXXX")
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target jorv-publish jorv-launcher -j2 >/dev/null
PUBLISH=$BUILD/tools/publish/jorv-publish
LAUNCHER=$BUILD/src/gui/jorv-launcher
KEY=$(sed -n 's/^JORV_DEV_PRIVATE_KEY_FILE:INTERNAL=//p' "$BUILD/CMakeCache.txt")
[[ -f "$KEY" ]] || { echo "the build has no development key to sign with" >&2; exit 1; }

echo "making $FILES files, ~$SIZE_MB MB"
mkdir -p "$WORK/published/app/lib"
per_file=$((SIZE_MB * 1024 * 1024 / FILES))
for ((i = 0; i < FILES; i++)); do
  head -c "$per_file" /dev/urandom >"$WORK/published/app/lib/part$i.bin"
done
printf '#!/bin/sh\necho bench application started\n' >"$WORK/published/app/run.sh"

port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 30000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
"$PUBLISH" descriptor --output "$WORK/descriptor.xml" --base "http://127.0.0.1:$port/files" \
  --app Bench --destination '${cacheDir}/bench' --launch /app/run.sh --chmod +x=app/run.sh \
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

# Milliseconds from the launcher's start to the application's first line; the
# launcher then runs to its own end before the next run. Arguments go before the link.
start_to_app_ms() {
  local start seen
  start=$(date +%s%N)
  seen=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/home" QT_QPA_PLATFORM=offscreen \
    "$LAUNCHER" "$@" "jorv-launcher://127.0.0.1:$port/bench.xml" 2>/dev/null |
    while IFS= read -r line; do
      if [[ $line == *"bench application started"* ]]; then date +%s%N; fi
    done)
  [[ -n "$seen" ]] || { echo "the launcher did not start the application" >&2; exit 1; }
  echo $(((seen - start) / 1000000))
}

echo "installing (cold, not timed)"
start_to_app_ms >/dev/null
DEST=$WORK/home/Library/Caches/com.jorv.cc.Jorv-Launcher/bench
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
