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
# The start-up (ports, server, sign-in, nginx, clean-up) is bench/lib.sh's.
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

# shellcheck source=bench/lib.sh
. bench/lib.sh
bench_begin web_load "$binary" wrk curl htpasswd

rss_kb() {
  awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status"
}

# --- FrameStash -------------------------------------------------------------
start_server "$binary" "$work/data"
status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: session=$session" "$base/library")"
[ "$status" = "200" ] || die "GET /library with the session answered $status, not 200"

# --- nginx ------------------------------------------------------------------
mkdir -p "$work/nginx/www/static"
cp web/static/style.css "$work/nginx/www/static/style.css"
curl -s -o "$work/served-style.css" "$base/static/style.css"
cmp -s "$work/served-style.css" web/static/style.css ||
  die "the server's style.css differs from web/static/style.css; rebuild $binary first"
start_nginx "text/css css;" "$work/nginx/www" /static/style.css style.css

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
