# Shared by the benchmark scripts that serve an application to the real launcher
# (sourced after BUILD is set and the script's folder is the repository).

# Builds TARGETS in BUILD and sets WORK (a scratch folder removed at exit), PUBLISH,
# LAUNCHER and KEY (the development key the build made, which the launcher checks).
setup_published_app() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-bench.XXXXXX")
  server=""
  trap 'cleanup_published_app' EXIT
  cmake -S . -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target jorv-publish jorv-launcher "$@" -j2 >/dev/null
  PUBLISH=$BUILD/tools/publish/jorv-publish
  LAUNCHER=$BUILD/bin/jorv-launcher
  KEY=$(sed -n 's/^JORV_DEV_PRIVATE_KEY_FILE:INTERNAL=//p' "$BUILD/CMakeCache.txt")
  [[ -f "$KEY" ]] || { echo "the build has no development key to sign with" >&2; exit 1; }
}

cleanup_published_app() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$WORK"
}

# Publishes $WORK/published (its app/run.sh prints "bench application started") as
# the application Bench in ${cacheDir}/bench, serves it with jorv-publish serve on a
# free port of 127.0.0.1 and waits until it listens. Sets port and base (the files' address).
serve_published_app() {
  port=""
  for _ in $(seq 1 50); do
    local candidate=$((20000 + RANDOM % 30000))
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
}

# Milliseconds from the real launcher's start (HOME=$WORK/home, no display) to the
# application's first line; the launcher then runs to its own end. Arguments go
# before the link.
start_to_app_ms() {
  local start seen
  start=$(date +%s%N)
  seen=$(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME="$WORK/home" \
    QT_QPA_PLATFORM=offscreen "$LAUNCHER" "$@" "jorv-launcher://127.0.0.1:$port/bench.xml" 2>/dev/null |
    while IFS= read -r line; do
      if [[ $line == *"bench application started"* ]]; then date +%s%N; fi
    done)
  [[ -n "$seen" ]] || { echo "the launcher did not start the application" >&2; exit 1; }
  echo $(((seen - start) / 1000000))
}
