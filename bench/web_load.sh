#!/usr/bin/env bash
# Load benchmark of the web server, with nginx as the yardstick.
#
#   bench/web_load.sh [path/to/framestash]     (default: build/framestash)
#
# Builds nothing: run `make` first (or `make bench` and pass
# build-bench/framestash for a Release build). Starts the server on a loopback
# port with a throwaway data directory, signs in with curl, and starts nginx on
# another loopback port serving the same style.css with sendfile, from a
# configuration in the same temporary directory (no root, no system paths).
# Then wrk (64 connections, 2 threads, 10 seconds each, with latency
# percentiles) loads:
#   nginx       /static/style.css
#   FrameStash  /static/style.css, /healthz, /library (signed in)
# and the script prints requests per second, the 99th percentile latency, the
# ratio to nginx for the same file, and the server's resident memory (VmRSS)
# while idle before and after the runs.
#
# Everything listens on 127.0.0.1 only, every run is bounded in time, and
# every process started here is stopped on exit. Overridable: WRK_DURATION
# (10s), WRK_CONNECTIONS (64), WRK_THREADS (2), FRAMESTASH_LOG_LEVEL (warn, so
# the request log does not dominate the figures).
set -euo pipefail

cd "$(dirname "$0")/.."
binary="${1:-build/framestash}"
duration="${WRK_DURATION:-10s}"
connections="${WRK_CONNECTIONS:-64}"
threads="${WRK_THREADS:-2}"
password="bench-password"

die() {
  echo "web_load: $*" >&2
  exit 1
}

[ -x "$binary" ] || die "$binary is not built; run make (or make bench and pass build-bench/framestash)"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || die "nginx is missing; run scripts/setup.sh"
for tool in wrk curl htpasswd; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/framestash-web-load.XXXXXX")"
server_pid=""
nginx_pid=""

cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 200); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    # The master stops its workers on SIGQUIT.
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A port nobody on this machine listens on (a connection attempt is refused).
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  die "found no free loopback port"
}

# Waits until `curl` of $1 answers with status $2, for at most $3 seconds.
wait_for() {
  local url="$1" want="$2" deadline=$((SECONDS + $3)) got
  while [ "$SECONDS" -lt "$deadline" ]; do
    got="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url" || true)"
    [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}

rss_kb() {
  awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status"
}

# --- FrameStash -------------------------------------------------------------
port="$(free_port)"
base="http://127.0.0.1:$port"
hash="$(htpasswd -bnBC 4 "" "$password" | tr -d ':\n')"
mkdir -p "$work/data"
env -u FRAMESTASH_BASE_URL \
  FRAMESTASH_DATA_DIR="$work/data" \
  FRAMESTASH_PORT="$port" \
  FRAMESTASH_USERNAME=admin \
  FRAMESTASH_PASSWORD_HASH="$hash" \
  FRAMESTASH_RELEASE_BASE_URL="http://127.0.0.1:9" \
  FRAMESTASH_LOG_LEVEL="${FRAMESTASH_LOG_LEVEL:-warn}" \
  "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
if ! wait_for "$base/healthz" 200 60; then
  cat "$work/server.log" >&2
  die "the server did not answer GET /healthz within 60 seconds"
fi

status="$(curl -s -o /dev/null -w '%{http_code}' -c "$work/cookies" \
  --data-urlencode username=admin --data-urlencode "password=$password" "$base/login")"
session="$(awk '$6 == "session" { print $7 }' "$work/cookies")"
[ "$status" = "303" ] && [ -n "$session" ] || die "sign-in failed (status $status, no session cookie)"
status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: session=$session" "$base/library")"
[ "$status" = "200" ] || die "GET /library with the session answered $status, not 200"

# --- nginx ------------------------------------------------------------------
nginx_port="$(free_port)"
while [ "$nginx_port" = "$port" ]; do nginx_port="$(free_port)"; done
mkdir -p "$work/nginx/www/static" "$work/nginx/temp"
cp web/static/style.css "$work/nginx/www/static/style.css"
curl -s -o "$work/served-style.css" "$base/static/style.css"
cmp -s "$work/served-style.css" web/static/style.css ||
  die "the server's style.css differs from web/static/style.css; rebuild $binary first"
# Started by root, nginx would hand its workers to "nobody", who may not read
# the private temporary directory: they run as the current user instead.
user_directive=""
[ "$(id -u)" = 0 ] && user_directive="user $(id -un);"
cat >"$work/nginx/nginx.conf" <<EOF
$user_directive
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
  worker_connections 1024;
}
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  types {
    text/css css;
  }
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
if ! wait_for "http://127.0.0.1:$nginx_port/static/style.css" 200 30; then
  tail -n 5 "$work/nginx/error.log" >&2 || true
  die "nginx did not serve style.css within 30 seconds"
fi

# --- Runs ---------------------------------------------------------------------
# run <label> <url> [header]: prints one row and remembers the rate in $rate.
run() {
  local label="$1" url="$2" out p99 errors
  local args=(-t "$threads" -c "$connections" -d "$duration" --latency)
  [ $# -ge 3 ] && args+=(-H "$3")
  out="$(wrk "${args[@]}" "$url")"
  rate="$(awk '$1 == "Requests/sec:" { print $2 }' <<<"$out")"
  p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | paste -sd ';' - || true)"
  printf '%-34s %12s %10s  %s\n' "$label" "$rate" "$p99" "$errors"
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

rss_before="$(rss_kb)"
echo "FrameStash web load: $binary, wrk -t$threads -c$connections -d$duration, $(nproc) cores"
printf '%-34s %12s %10s\n' "target" "requests/s" "p99"
run "nginx /static/style.css" "http://127.0.0.1:$nginx_port/static/style.css"
nginx_rate="$rate"
run "framestash /static/style.css" "$base/static/style.css"
style_rate="$rate"
run "framestash /healthz" "$base/healthz"
run "framestash /library (signed in)" "$base/library" "Cookie: session=$session"
sleep 1
rss_after="$(rss_kb)"

echo
echo "style.css: framestash serves $(ratio "$style_rate" "$nginx_rate")x the requests per second of nginx"
echo "server RSS while idle: ${rss_before} kB before the runs, ${rss_after} kB after"
