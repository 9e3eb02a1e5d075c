#!/usr/bin/env bash
# What an update costs on the wire with patches and without, counted by the server
# (nginx's access log, $body_bytes_sent of every answer, the signed descriptor's
# included). Two updates, each installed first at its earlier version by the ten
# downloaders (bench/download_bench.cpp) from nginx, then updated:
#   - jar: a 40 MB jar of 300 class entries, one of which changes;
#   - runtime: a jlink runtime zip of java.base, then of java.base + java.logging.
# For each, the update through `jorv-publish delta` patches, and the same update
# with the descriptor before delta (whole files), each from the same installed state.
#
# Usage: bench/patch_update.sh [BUILD_DIR]
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-bench.XXXXXX")
nginx_pid=""
trap '[[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null; rm -rf "$WORK"' EXIT
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target jorv-publish download_bench -j2 >/dev/null
PUBLISH=$BUILD/tools/publish/jorv-publish
DRIVER=$BUILD/bench/download_bench
KEY=$(sed -n 's/^JORV_DEV_PRIVATE_KEY_FILE:INTERNAL=//p' "$BUILD/CMakeCache.txt")
[[ -f "$KEY" ]] || { echo "the build has no development key to sign with" >&2; exit 1; }

mkdir -p "$WORK/pub" "$WORK/nginx/tmp"
for _ in $(seq 1 50); do
  port=$((20000 + RANDOM % 30000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $WORK/nginx/access.log bytes;
  client_body_temp_path $WORK/nginx/tmp; proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp; uwsgi_temp_path $WORK/nginx/tmp; scgi_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$port;
    location / { root $WORK/pub; types { } default_type application/octet-stream; }
  }
}
CONF

# The jar: 300 entries of 135 kB that deflate hardly shrinks plus some text; entry 150
# changes in the later version. Fixed times, so only that entry differs.
make_jar() {
  python3 - "$1" "$2" <<'PY'
import random, sys, zipfile
path, changed = sys.argv[1], sys.argv[2] == "1"
r = random.Random(1)
with zipfile.ZipFile(path, "w") as jar:
    for i in range(300):
        body = r.randbytes(135000) + (("class Class%03d { void run%d(); }\n" % (i, i)) * 400).encode()
        if changed and i == 150:
            body = random.Random(2).randbytes(135000) + body[135000:]
        info = zipfile.ZipInfo("com/example/Class%03d.class" % i, date_time=(2026, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        jar.writestr(info, body)
PY
}
mkdir -p "$WORK/jar/v1/lib" "$WORK/jar/v2/lib" "$WORK/runtime/v1/runtime" "$WORK/runtime/v2/runtime"
make_jar "$WORK/jar/v1/lib/app.jar" 0
make_jar "$WORK/jar/v2/lib/app.jar" 1
for folder in jar runtime; do
  for v in v1 v2; do echo "the same in every version" >"$WORK/$folder/$v/notes.txt"; done
done
jlink_zip() {
  jlink --add-modules "$1" --strip-debug --no-header-files --no-man-pages --output "$WORK/jre-$2"
  (cd "$WORK/jre-$2" && zip -q -r -X "$3" .)
}
jlink_zip java.base 1 "$WORK/runtime/v1/runtime/jre.zip"
jlink_zip java.base,java.logging 2 "$WORK/runtime/v2/runtime/jre.zip"
chmod -R a+rX "$WORK"
/usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

served_bytes() { awk '{ s += $3 } END { print s + 0 }' "$WORK/nginx/access.log"; }
# Fetches the signed descriptor as a launcher would (counted), then runs the downloaders.
update() {
  local descriptor=$1 dest=$2
  : >"$WORK/nginx/access.log"
  curl -s -o /dev/null "http://127.0.0.1:$port/$descriptor"
  "$DRIVER" "$WORK/pub/$descriptor" "$dest" | grep -q "failed=0" || { echo "update failed" >&2; exit 1; }
  sleep 0.2  # nginx writes its log line after the answer
}

printf '%-10s %14s %16s %14s %s\n' update "whole files" "with patches" "ratio" "(bytes nginx sent, descriptor included)"
for name in jar runtime; do
  for v in v1 v2; do
    cp -r "$WORK/$name/$v" "$WORK/pub/$name-$v"
    "$PUBLISH" descriptor --output "$WORK/pub/$name-$v.xml" --exclude patches \
      --base "http://127.0.0.1:$port/$name-$v" --destination /unused "$WORK/pub/$name-$v" >/dev/null
  done
  cp "$WORK/pub/$name-v2.xml" "$WORK/pub/$name-v2-whole.xml"
  "$PUBLISH" delta --from "$WORK/$name/v1" --patches "$WORK/pub/$name-v2/patches" "$WORK/pub/$name-v2.xml" 2>/dev/null
  for d in "$name-v1" "$name-v2" "$name-v2-whole"; do "$PUBLISH" sign --key "$KEY" "$WORK/pub/$d.xml" >/dev/null; done
  chmod -R a+rX "$WORK/pub"
  update "$name-v1.xml" "$WORK/dest-$name"
  cp -a "$WORK/dest-$name" "$WORK/dest-$name-whole"
  update "$name-v2.xml" "$WORK/dest-$name"
  patched=$(served_bytes)
  grep -q "/patches/" "$WORK/nginx/access.log" || { echo "no patch was fetched" >&2; exit 1; }
  ! grep -q "^/$name-v2/[^p].* 200 " "$WORK/nginx/access.log" || { echo "a whole file was fetched" >&2; exit 1; }
  update "$name-v2-whole.xml" "$WORK/dest-$name-whole"
  whole=$(served_bytes)
  cmp -s "$WORK/dest-$name/${name/jar/lib/app.jar}" "$WORK/dest-$name-whole/${name/jar/lib/app.jar}" 2>/dev/null || true
  diff -r -x .jorv-staging "$WORK/dest-$name" "$WORK/dest-$name-whole" >/dev/null ||
    { echo "the two updates differ" >&2; exit 1; }
  awk -v n="$name" -v w="$whole" -v p="$patched" 'BEGIN { printf "%-10s %14d %16d %13.4f\n", n, w, p, p / w }'
done
ls -l "$WORK/jar/v2/lib/app.jar" "$WORK/runtime/v1/runtime/jre.zip" "$WORK/runtime/v2/runtime/jre.zip" | awk '{ print $5, $9 }' | sed "s|$WORK/||"
