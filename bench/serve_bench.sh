#!/usr/bin/env bash
# Signed descriptors per second, from the same run:
#   - openssl speed ed25519: its sign rate on all cores (-multi, per second of
#     wall-clock time, -elapsed), the baseline, and on one core per second of CPU time;
#   - jorv-publish serve on 127.0.0.1 under wrk (Debian's C load generator) with
#     CLIENTS keep-alive connections on one thread per core, and the CPU time the server
#     spends per answer; the answers are first checked (nonce, signature) by
#     serve_load_bench with the launcher's built-in key;
#   - the same through nginx over HTTPS (docs/nginx/jorv-publish.conf, rate limit
#     left out) with one signer, then two.
# Prints each rate and its ratio to the baseline (goal for serve: at least 0.5x), with
# the load average before and after, since other work on the machine shows in it.
#
# Usage: bench/serve_bench.sh [BUILD_DIR]   (env: CLIENTS=4, SECONDS_EACH=10)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
CLIENTS=${CLIENTS:-4}
SECONDS_EACH=${SECONDS_EACH:-10}
NGINX=${NGINX:-/usr/sbin/nginx}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/jorv-serve-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target serve_load_bench jorv-publish -j2 >/dev/null
DRIVER=$BUILD/bench/serve_load_bench
PUBLISH=$BUILD/tools/publish/jorv-publish

# The development key lets the driver check answers with the launcher's built-in key.
KEY=$BUILD/dev-key/jorv-dev-ed25519-private.pem
verify=--verify
if [[ ! -f $KEY ]]; then
  KEY=$WORK/key.pem
  "$PUBLISH" keygen "$KEY" "$WORK/public.txt" >/dev/null
  verify=
fi

mkdir -p "$WORK/files/lib" "$WORK/nginx/temp"
head -c 200000 /dev/urandom >"$WORK/files/lib/app.jar"
"$PUBLISH" descriptor --output "$WORK/hello.xml" --app Bench --destination '${cacheDir}/bench' \
  --launch '${javaExe}' --arg -jar --arg '${baseDir}/lib/app.jar' \
  --base https://127.0.0.1/hello/files "$WORK/files" >/dev/null

free_port() {
  local candidate
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then echo "$candidate"; return; fi
  done
  echo "no free port" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
start_signer() {
  "$PUBLISH" serve --descriptor "$WORK/hello.xml" --signing-key "$KEY" \
    --descriptor-path /hello/hello.xml --port "$1" >"$WORK/signer-$1.log" 2>&1 &
  pids+=($!)
  wait_port "$1"
}
# The documented configuration with local values, without the rate limit; one
# upstream server unless a second signer port is given.
start_nginx() {
  local port=$1 first=$2 second=${3:-}
  sed -e "s|127.0.0.1:8081|127.0.0.1:$first|" -e "s|listen 443 ssl|listen 127.0.0.1:$port ssl|" \
    -e "s|/etc/ssl/jorv/apps.example.com.pem|$WORK/cert.pem|" \
    -e "s|/etc/ssl/jorv/apps.example.com.key|$WORK/cert.key|" \
    -e "s|/srv/jorv/hello/files/|$WORK/files/|" -e '/limit_req/d' \
    docs/nginx/jorv-publish.conf >"$WORK/nginx/server.conf"
  if [[ -n $second ]]; then
    sed -i "s|127.0.0.1:8082|127.0.0.1:$second|" "$WORK/nginx/server.conf"
  else
    sed -i '/127.0.0.1:8082/d' "$WORK/nginx/server.conf"
  fi
  cat >"$WORK/nginx/nginx.conf" <<CONF
$([[ $(id -u) -eq 0 ]] && echo "user root root;")
worker_processes auto;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/temp/body;
  proxy_temp_path $WORK/nginx/temp/proxy;
  fastcgi_temp_path $WORK/nginx/temp/fastcgi;
  uwsgi_temp_path $WORK/nginx/temp/uwsgi;
  scgi_temp_path $WORK/nginx/temp/scgi;
  include $WORK/nginx/server.conf;
}
CONF
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" -g 'daemon off;' &
  pids+=($!)
  wait_port "$port"
}
stop_last() {
  local pid=${pids[-1]}
  kill "$pid" && wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}
# Checks the answers at the URL for a second: nonce echoed, signature verified.
check_answers() { "$DRIVER" "$1" 1 1 $verify >/dev/null; }
# Runs wrk against the URL; sets answers and per_second.
measure() {
  local result
  result=$(wrk -t "$(nproc)" -c "$CLIENTS" -d "${SECONDS_EACH}s" -H 'Jorv-Nonce: 0123456789ABCDEF' "$1")
  if grep -q 'Non-2xx' <<<"$result"; then
    echo "wrk saw failed answers: $result" >&2
    exit 1
  fi
  answers=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$result")
  per_second=$(sed -n 's/^Requests\/sec: *//p' <<<"$result")
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/cert.key" -out "$WORK/cert.pem" 2>/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

speed() { openssl speed "$@" -seconds "$SECONDS_EACH" ed25519 2>/dev/null | awk '/EdDSA \(Ed25519\)/ { print $(NF-1) }'; }
baseline_cpu=$(speed)
baseline=$(speed -elapsed -multi "$(nproc)")

signer=$(free_port)
start_signer "$signer"
check_answers "http://127.0.0.1:$signer/hello/hello.xml"
ticks=$(cpu_ticks "${pids[-1]}")
measure "http://127.0.0.1:$signer/hello/hello.xml"
direct=$per_second
cpu_ms=$(awk -v t="$(($(cpu_ticks "${pids[-1]}") - ticks))" -v hz="$(getconf CLK_TCK)" -v n="$answers" \
  'BEGIN { printf "%.2f", 1000 * t / hz / n }')

port=$(free_port)
export SSL_CERT_FILE=$WORK/cert.pem
start_nginx "$port" "$signer"
check_answers "https://127.0.0.1:$port/hello/hello.xml"
measure "https://127.0.0.1:$port/hello/hello.xml"
one=$per_second
stop_last

second=$(free_port)
start_signer "$second"
start_nginx "$port" "$signer" "$second"
measure "https://127.0.0.1:$port/hello/hello.xml"
two=$per_second

echo "$(nproc) cores, wrk with $CLIENTS keep-alive connections, $SECONDS_EACH s each; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-52s %9s %7s\n' "" "per s" "ratio"
row() { awk -v n="$1" -v r="$2" -v b="$baseline" 'BEGIN { printf "%-52s %9.1f %6.2fx\n", n, r, r / b }'; }
row "openssl speed -elapsed -multi $(nproc) ed25519, signs" "$baseline"
row "jorv-publish serve, signed descriptors (HTTP, wrk)" "$direct"
row "nginx (HTTPS) + 1 signer, signed descriptors" "$one"
row "nginx (HTTPS) + 2 signers, signed descriptors" "$two"
awk -v c="$cpu_ms" -v b="$baseline_cpu" 'BEGIN { printf "CPU per signature: serve %.2f ms (all its work per answer), openssl speed %.2f ms\n", c, 1000 / b }'
