#!/usr/bin/env bash
# Times lazy unpacking against Info-ZIP on runtime-sized archives:
#   - unzip -o into an empty folder (the baseline),
#   - UnzipAllLazily into an empty folder (full unpack),
#   - UnzipAllLazily on an up-to-date folder (the no-op check every later run pays).
# Two archives: a Java runtime made with jlink (few files, one large), and a
# generated tree of 400 files, ~100 MB, half of them incompressible.
# Prints the median of RUNS runs of each and the ratios to unzip, from the same run.
#
# Usage: bench/unzip_bench.sh [BUILD_DIR]   (env: RUNS=5, WORK=a scratch folder, JLINK=path)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-5}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/jorv-unzip-bench.XXXXXX")}
trap 'rm -rf "$WORK"' EXIT

if [[ -z "${JLINK:-}" ]]; then
  for candidate in /usr/lib/jvm/java-17-openjdk-*/bin/jlink; do JLINK=$candidate; done
fi
JLINK=${JLINK:-jlink}
command -v unzip >/dev/null && command -v zip >/dev/null || { echo "needs unzip and zip" >&2; exit 1; }

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target unzip_lazily_bench -j2 >/dev/null
DRIVER=$BUILD/bench/unzip_lazily_bench

make_runtime_archive() {
  "$JLINK" --add-modules java.se --strip-debug --no-header-files --no-man-pages \
    --output "$WORK/runtime-src/jre"
  (cd "$WORK/runtime-src" && zip -q -r -X "$WORK/runtime.zip" jre)
}

make_tree_archive() {
  local i size folder
  for ((i = 0; i < 400; i++)); do
    folder=$WORK/tree-src/app/part$((i % 20))
    mkdir -p "$folder"
    size=$((50000 + (i * 7919) % 400000))
    if ((i % 2)); then
      head -c "$size" /dev/urandom >"$folder/file$i.bin"
    else
      head -c $((size * 3 / 4)) /dev/urandom | base64 -w 76 >"$folder/file$i.txt"
    fi
  done
  (cd "$WORK/tree-src" && zip -q -r -X "$WORK/tree.zip" app)
}

# shellcheck source=bench/timing.sh
source bench/timing.sh

fresh() { rm -rf "$WORK/out"; mkdir -p "$WORK/out"; }

bench_archive() {
  local archive=$1 name=$2 unzip_ms full_ms noop_ms run
  local -a unzip_runs=() full_runs=() noop_runs=()
  fresh && unzip -q -o "$archive" -d "$WORK/out"  # warm the page cache
  for ((run = 0; run < RUNS; run++)); do
    fresh && unzip_runs+=("$(elapsed_ms unzip -q -o "$archive" -d "$WORK/out")")
    fresh && full_runs+=("$(elapsed_ms "$DRIVER" "$archive" "$WORK/out" true)")
    noop_runs+=("$(elapsed_ms "$DRIVER" "$archive" "$WORK/out" false)")
  done
  unzip_ms=$(printf '%s\n' "${unzip_runs[@]}" | median)
  full_ms=$(printf '%s\n' "${full_runs[@]}" | median)
  noop_ms=$(printf '%s\n' "${noop_runs[@]}" | median)
  local files bytes
  files=$(unzip -Z1 "$archive" | grep -vc '/$')
  bytes=$(unzip -Zt "$archive" | awk '{ print $3 }')
  printf '\n%s: %s, %d files, %d MB unpacked, %d MB zipped (median of %d runs)\n' \
    "$name" "$(basename "$archive")" "$files" $((bytes / 1000000)) \
    $(($(stat -c %s "$archive") / 1000000)) "$RUNS"
  printf '  %-44s %6d ms\n' "unzip -o into an empty folder" "$unzip_ms"
  printf '  %-44s %6d ms  %5.2fx unzip\n' "UnzipAllLazily into an empty folder" "$full_ms" \
    "$(awk -v a="$full_ms" -v b="$unzip_ms" 'BEGIN { print a / (b > 0 ? b : 1) }')"
  printf '  %-44s %6d ms  %5.2fx unzip\n' "UnzipAllLazily, everything up to date" "$noop_ms" \
    "$(awk -v a="$noop_ms" -v b="$unzip_ms" 'BEGIN { print a / (b > 0 ? b : 1) }')"
}

make_runtime_archive
make_tree_archive
bench_archive "$WORK/runtime.zip" "Java runtime (jlink java.se)"
bench_archive "$WORK/tree.zip" "Generated tree"
