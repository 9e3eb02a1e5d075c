#!/usr/bin/env bash
# The launcher against servers that go away, as a user meets it:
#   1. a 300-file install whose file server stops for 10 seconds midway: the run
#      waits ("Waiting for the server ...") and succeeds;
#   2. under Xvfb, driven by xdotool: a run against a stopped server shows its
#      reason in the window (screenshot), Retry after the server is started
#      completes the install, and closing a failed window ends with status 1.
# Usage: tests/e2e/outage_and_failed_window.sh [BUILD_DIR]   (needs Xvfb, xdotool,
# ImageMagick's import and python3). Prints the figures; exits non-zero on a miss.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
LAUNCHER=$BUILD/bin/jorv-launcher
PUBLISH=$BUILD/tools/publish/jorv-publish
KEY=$BUILD/dev-key/jorv-dev-ed25519-private.pem
WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-outage.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "MISS: $*" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

export HOME=$WORK/home XDG_STATE_HOME=$WORK/state TEMP=$WORK/tmp
mkdir -p "$HOME" "$TEMP" "$WORK/site/files"
# 300 files of 8 kB and a start script that ends at once.
for i in $(seq -w 1 300); do head -c 8192 /dev/urandom >"$WORK/site/files/part-$i.bin"; done
printf '#!/bin/sh\nexit 0\n' >"$WORK/site/files/run.sh"

# A real file server that answers every request 0.3 s late, so that the ten
# downloaders take about ten seconds for the 300 files.
cat >"$WORK/slow_files.py" <<'PY'
import functools, http.server, sys, time
class Slow(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        time.sleep(0.3)
        super().do_GET()
    def log_message(self, *args):
        pass
handler = functools.partial(Slow, directory=sys.argv[2])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
PY
FILE_PORT=$(free_port)
DESC_PORT=$(free_port)
start_files() { python3 "$WORK/slow_files.py" "$FILE_PORT" "$WORK/site" & files_pid=$!; pids+=("$files_pid"); wait_for_port "$FILE_PORT"; }
stop_files() { kill "$files_pid"; wait "$files_pid" 2>/dev/null || true; }
start_descriptor() {
  "$PUBLISH" serve --descriptor "$WORK/app.xml" --signing-key "$KEY" --descriptor-path /app/app.xml \
    --port "$DESC_PORT" >"$WORK/serve.log" 2>&1 &
  desc_pid=$!; pids+=("$desc_pid"); wait_for_port "$DESC_PORT"
}
stop_descriptor() { kill "$desc_pid"; wait "$desc_pid" 2>/dev/null || true; }

"$PUBLISH" descriptor --output "$WORK/app.xml" --app Outage --destination "$WORK/install" \
  --launch /run.sh --chmod '+x=run.sh' --base "http://127.0.0.1:$FILE_PORT/files" \
  "$WORK/site/files" >/dev/null
LINK="jorv-launcher://127.0.0.1:$DESC_PORT/app/app.xml"

echo "== 1. a 10-second file server restart during a 300-file install"
start_descriptor
start_files
started=$(date +%s.%N)
QT_QPA_PLATFORM=offscreen "$LAUNCHER" "$LINK" >"$WORK/restart.out" 2>&1 &
launcher=$!
sleep 3
stop_files
echo "file server stopped after 3 s; installed so far: $(ls "$WORK/install" 2>/dev/null | grep -c part- || true) of 300"
sleep 10
start_files
echo "file server started again after 10 s"
status=0; wait "$launcher" || status=$?
elapsed=$(python3 -c "import time; print(round(time.time() - $started, 1))")
echo "exit status $status after $elapsed s; files installed: $(ls "$WORK/install" | grep -c part-)"
echo "waiting lines: $(grep -c 'Waiting for the server' "$WORK/restart.out"), e.g.:"
grep -m1 'Waiting for the server' "$WORK/restart.out" | sed 's/^/  /'
tail -n 1 "$WORK/restart.out" | sed 's/^/  last line: /'
[ "$status" = 0 ] || fail "the install did not survive the restart"
grep -q 'Waiting for the server' "$WORK/restart.out" || fail "no waiting line"
rm -rf "$WORK/install"
stop_descriptor

echo "== 2. under Xvfb: a stopped server, the failed window, Retry, Close"
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=("$!")
sleep 1
export DISPLAY=$display
unset QT_QPA_PLATFORM
stop_files
window_of() {
  for _ in $(seq 100); do
    w=$(xdotool search --name "Jorv Launcher" 2>/dev/null | head -n 1 || true)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  fail "no window"
}
wait_failed() {
  for _ in $(seq 200); do grep -q '^Failed: ' "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "the run did not fail"
}
# Clicks a button of the 480-pixel-wide window by its offset from the bottom right.
click() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + WIDTH - $2)) $((Y + HEIGHT - 28)) click 1
}

JORV_LAUNCHER_RETRY_SECONDS=2 "$LAUNCHER" "$LINK" >"$WORK/window.out" 2>&1 &
launcher=$!
wait_failed "$WORK/window.out"
sleep 0.5
window=$(window_of)
shot=$BUILD/failed-window-xvfb.png
import -window "$window" "$shot"
echo "failed window: $(xdotool getwindowname "$window"); screenshot $shot"
grep '^Failed: ' -A2 "$WORK/window.out" | sed 's/^/  /'
start_descriptor
start_files
click "$window" $((91 + 83 - 37))   # Retry, left of Close
status=0; wait "$launcher" || status=$?
echo "after Retry: exit status $status; files installed: $(ls "$WORK/install" | grep -c part-); last line: $(tail -n 1 "$WORK/window.out")"
[ "$status" = 0 ] || fail "Retry did not complete the install"
stop_descriptor

JORV_LAUNCHER_RETRY_SECONDS=0 "$LAUNCHER" "$LINK" >"$WORK/close.out" 2>&1 &
launcher=$!
wait_failed "$WORK/close.out"
sleep 0.5
click "$(window_of)" $((91 - 37))   # Close
status=0; wait "$launcher" || status=$?
echo "closing the failed window: exit status $status"
[ "$status" = 1 ] || fail "closing a failed window did not give status 1"
echo "session logs kept: $(ls "$XDG_STATE_HOME/jorv-launcher/logs/" | tr '\n' ' ')"
echo "all shown"
