#!/usr/bin/env bash
# Times two builds of the real jorv-launcher side by side, in alternating rounds of one
# run: a cold install, a warm start (every file installed and recorded) and an
# optimistic start (files in place, the descriptor says optimistic), each from the
# process's start to the application's first line, for FILES files (~SIZE_MB MB in
# all) served by jorv-publish serve on 127.0.0.1; with `curl --parallel-max 10` +
# `sha1sum -c` (cold) and `sha1sum -c` (warm) as the baselines of the same round.
# Prints the median of RUNS rounds of each and the ratios to the baselines.
#
# Usage: bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD   (env: FILES=300, SIZE_MB=200, RUNS=5)
# Each build directory must hold jorv-launcher and jorv-publish built (its development
# key signs for it: the two builds need not trust the same key).
set -euo pipefail

cd "$(dirname "$0")/.."
FILES=${FILES:-300}
SIZE_MB=${SIZE_MB:-200}
RUNS=${RUNS:-5}
[[ $# -eq 2 ]] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD" >&2; exit 2; }
# shellcheck source=bench/timing.sh
source bench/timing.sh

WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-compare.XXXXXX")
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The program of name in build: bin/ where the build has one, else where older builds put it.
program_in() {
  local build=$1 name=$2 found
  for found in "$build/bin/$name" "$build/src/gui/$name" "$build/tools/publish/$name"; do
    [[ -x $found ]] && { echo "$found"; return; }
  done
  echo "no $name in $build" >&2
  exit 1
}

free_port() {
  local candidate
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then echo "$candidate"; return; fi
  done
  exit 1
}

echo "making $FILES files, ~$SIZE_MB MB"
mkdir -p "$WORK/published/app/lib"
per_file=$((SIZE_MB * 1024 * 1024 / FILES))
for ((i = 0; i < FILES; i++)); do
  head -c "$per_file" /dev/urandom >"$WORK/published/app/lib/part$i.bin"
done
printf '#!/bin/sh\necho bench application started\n' >"$WORK/published/app/run.sh"
chmod +x "$WORK/published/app/run.sh"
(cd "$WORK/published" && find . -type f | sed 's|^\./||' | sort | xargs sha1sum >"$WORK/sums.txt")

# serve_build NAME BUILD [publish options]: serves the application for the build NAME,
# signed with its key; sets url_NAME.
serve_build() {
  local name=$1 build=$2 publish key port
  shift 2
  publish=$(program_in "$build" jorv-publish)
  key=$(sed -n 's/^JORV_DEV_PRIVATE_KEY_FILE:INTERNAL=//p' "$build/CMakeCache.txt")
  [[ -f $key ]] || { echo "$build has no development key to sign with" >&2; exit 1; }
  port=$(free_port)
  "$publish" descriptor --output "$WORK/$name.xml" --base "http://127.0.0.1:$port/files" --app Bench \
    --destination '${cacheDir}/bench' --launch /app/run.sh --chmod +x=app/run.sh "$@" \
    "$WORK/published" >/dev/null
  "$publish" serve --port "$port" --descriptor "$WORK/$name.xml" --signing-key "$key" \
    --descriptor-path /bench.xml --files "$WORK/published" --files-path /files/ \
    >"$WORK/$name.server.log" 2>&1 &
  servers+=($!)
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  printf -v "url_$name" '%s' "jorv-launcher://127.0.0.1:$port/bench.xml"
  printf -v "files_$name" '%s' "http://127.0.0.1:$port/files"
}

# start_to_app LAUNCHER HOME URL: milliseconds from the launcher's start to the application's first line.
start_to_app() {
  local launcher=$1 home=$2 url=$3 start seen
  start=$(date +%s%N)
  seen=$(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME="$home" \
    QT_QPA_PLATFORM=offscreen "$launcher" "$url" 2>/dev/null |
    while IFS= read -r line; do
      if [[ $line == *"bench application started"* ]]; then date +%s%N; fi
    done)
  [[ -n $seen ]] || { echo "$launcher did not start the application" >&2; exit 1; }
  echo $(((seen - start) / 1000000))
}

curl_cold() {
  rm -rf "$WORK/curl" && mkdir -p "$WORK/curl" && cd "$WORK/curl"
  sed 's|^[0-9a-f]*  ||' "$WORK/sums.txt" | sed "s|.*|url = \"$files_after_plain/&\"\noutput = \"&\"|" >"$WORK/curl.cfg"
  curl -s --no-progress-meter --create-dirs --parallel --parallel-max 10 -K "$WORK/curl.cfg" && sha1sum --quiet -c "$WORK/sums.txt"
  cd - >/dev/null
}

declare -A launcher
launcher[before]=$(program_in "$1" jorv-launcher)
launcher[after]=$(program_in "$2" jorv-launcher)
serve_build before_plain "$1"
serve_build before_optimistic "$1" --optimistic
serve_build after_plain "$2"
serve_build after_optimistic "$2" --optimistic
url_of() { local v="url_$1"; echo "${!v}"; }

declare -A cold warm optimistic
baseline_cold=() baseline_warm=()
for ((run = 0; run < RUNS; run++)); do
  for build in before after; do
    home=$WORK/home-$build
    rm -rf "$home" "$home-optimistic"
    cold[$build]+=" $(start_to_app "${launcher[$build]}" "$home" "$(url_of "${build}_plain")")"
    warm[$build]+=" $(start_to_app "${launcher[$build]}" "$home" "$(url_of "${build}_plain")")"
    # The optimistic start finds every file in place: a copy of the warm install.
    cp -a "$home" "$home-optimistic"
    optimistic[$build]+=" $(start_to_app "${launcher[$build]}" "$home-optimistic" "$(url_of "${build}_optimistic")")"
  done
  baseline_cold+=("$(elapsed_ms curl_cold)")
  dest=$(dirname "$(dirname "$(find "$WORK/home-after" -path '*/bench/.jorv-install/record' | head -1)")")
  baseline_warm+=("$(elapsed_ms bash -c "cd '$dest' && sha1sum --quiet -c '$WORK/sums.txt'")")
done

bc=$(printf '%s\n' "${baseline_cold[@]}" | median) bw=$(printf '%s\n' "${baseline_warm[@]}" | median)
echo "baselines: curl + sha1sum -c ${baseline_cold[*]} ms; sha1sum -c ${baseline_warm[*]} ms"
printf '%-40s %10s %10s %10s %10s\n' "($FILES files, $SIZE_MB MB, median of $RUNS)" before after "before/x" "after/x"
for measure in cold warm optimistic; do
  declare -n runs=$measure
  base=$([[ $measure == cold ]] && echo "$bc" || echo "$bw")
  b=$(tr ' ' '\n' <<<"${runs[before]}" | grep . | median)
  a=$(tr ' ' '\n' <<<"${runs[after]}" | grep . | median)
  echo "$measure runs: before${runs[before]} ms; after${runs[after]} ms"
  awk -v m="$measure start to app" -v b="$b" -v a="$a" -v x="$base" \
    'BEGIN { printf "%-40s %7d ms %7d ms %9.2fx %9.2fx\n", m, b, a, b / x, a / x }'
  unset -n runs
done
echo "(baselines: cold = curl --parallel-max 10 + sha1sum -c, median $bc ms; warm and optimistic = sha1sum -c, median $bw ms)"
