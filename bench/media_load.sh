#!/usr/bin/env bash
# Media serving benchmark, with nginx as the yardstick.
#
#   bench/media_load.sh [path/to/framestash]     (default: build/framestash)
#
# Builds nothing: run `make` first (or `make bench` and pass
# build-bench/framestash for a Release build). In a throwaway directory it
# writes a library holding one item with a 1 GiB media file (MEDIA_MB, 1024)
# and a folder of 1,000 small items, starts the server on a loopback port and
# signs in with curl, and starts nginx on another loopback port serving the
# same media file with sendfile. Then it measures, in this one run:
#   streaming   the whole file over loopback, best of STREAM_RUNS (3) for
#               each server, and the ratio FrameStash / nginx (goal: 0.9 or
#               more);
#   range       a Range request for the file's last megabyte, median and
#               worst of 50 (goal: median under 10 ms);
#   listing     the signed-in listing page of the 1,000-item folder, warm
#               (its items scanned a moment before), median and worst of 50
#               (goal: median under 15 ms).
#   baseline    a tiny static file, for the round trip alone.
# Times are curl's own: from the start of the request to the last byte.
#
# Everything listens on 127.0.0.1 only, every run is bounded in time, and
# every process started here is stopped on exit. The page cache is warm for
# both servers (the file is read once before the runs).
set -euo pipefail

cd "$(dirname "$0")/.."
binary="${1:-build/framestash}"
media_mb="${MEDIA_MB:-1024}"
stream_runs="${STREAM_RUNS:-3}"
password="bench-password"

die() {
  echo "media_load: $*" >&2
  exit 1
}

[ -x "$binary" ] || die "$binary is not built; run make (or make bench and pass build-bench/framestash)"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || die "nginx is missing; run scripts/setup.sh"
for tool in curl htpasswd; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/framestash-media-load.XXXXXX")"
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

wait_for() {
  local url="$1" want="$2" deadline=$((SECONDS + $3)) got
  while [ "$SECONDS" -lt "$deadline" ]; do
    got="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url" || true)"
    [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}

# --- The library --------------------------------------------------------------
library="$work/data/library"
mkdir -p "$library/Film" "$library/Many"
printf 'name = "Film"\n' >"$library/Film/.framestash-item.toml"
echo "media_load: writing a ${media_mb} MiB media file and 1,000 items" >&2
head -c "$((media_mb * 1024 * 1024))" /dev/urandom >"$library/Film/film.mp4"
for i in $(seq -w 1 1000); do
  mkdir "$library/Many/item-$i"
  printf 'name = "Item %s"\nsource_url = "https://example.com/watch?v=%s"\ndescription = "d"\nvideo_id = "%s"\nytdlp_flags = ""\n\n[file_durations]\n"clip.mp4" = %d\n' \
    "$i" "$i" "$i" "$((10#$i + 60))" >"$library/Many/item-$i/.framestash-item.toml"
  : >"$library/Many/item-$i/clip.mp4"
done
cat "$library/Film/film.mp4" >/dev/null

# --- FrameStash -------------------------------------------------------------
port="$(free_port)"
base="http://127.0.0.1:$port"
hash="$(htpasswd -bnBC 4 "" "$password" | tr -d ':\n')"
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
cookie="Cookie: session=$session"

# --- nginx ------------------------------------------------------------------
nginx_port="$(free_port)"
while [ "$nginx_port" = "$port" ]; do nginx_port="$(free_port)"; done
mkdir -p "$work/nginx/temp"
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
  types {
    video/mp4 mp4;
  }
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $library/Film;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
if ! wait_for "http://127.0.0.1:$nginx_port/film.mp4" 200 30; then
  tail -n 5 "$work/nginx/error.log" >&2 || true
  die "nginx did not serve the file within 30 seconds"
fi

media_url="$base/media/item/Film?file=film.mp4"
size="$(stat -c %s "$library/Film/film.mp4")"
got="$(curl -s -o /dev/null -w '%{size_download}' -H "$cookie" "$media_url")"
[ "$got" = "$size" ] || die "FrameStash sent $got of $size bytes"

# --- Runs ---------------------------------------------------------------------
# best_rate <url> [header]: the best download rate of $stream_runs, in MB/s.
best_rate() {
  local url="$1" best=0 rate
  local args=(-s -o /dev/null -w '%{speed_download}\n' --max-time 120)
  [ $# -ge 2 ] && args+=(-H "$2")
  for _ in $(seq 1 "$stream_runs"); do
    rate="$(curl "${args[@]}" "$url")"
    best="$(awk -v a="$rate" -v b="$best" 'BEGIN { print (a > b) ? a : b }')"
  done
  awk -v r="$best" 'BEGIN { printf "%.0f", r / 1e6 }'
}

# times_ms <count> <curl args...>: "median worst" of the total times, in ms.
times_ms() {
  local n="$1"
  shift
  for _ in $(seq 1 "$n"); do
    curl -s -o /dev/null -w '%{time_total}\n' --max-time 30 "$@"
  done | sort -n | awk '{ t[NR] = $1 * 1000 } END { printf "%.2f %.2f", t[int((NR + 1) / 2)], t[NR] }'
}

echo "FrameStash media load: $binary, $(nproc) cores, a ${media_mb} MiB file"
nginx_rate="$(best_rate "http://127.0.0.1:$nginx_port/film.mp4")"
fs_rate="$(best_rate "$media_url" "$cookie")"
echo "streaming, best of $stream_runs: nginx ${nginx_rate} MB/s, framestash ${fs_rate} MB/s," \
  "ratio $(awk -v a="$fs_rate" -v b="$nginx_rate" 'BEGIN { printf "%.2f", a / b }') (goal >= 0.9)"

# The round trip of a tiny answer, to tell the machine's load from the
# server's work in the figures below.
read -r median worst <<<"$(times_ms 50 "$base/static/icons/logo.svg")"
echo "baseline, a 1 kB static file, 50 requests: median ${median} ms, worst ${worst} ms"

last_mb="bytes=$((size - 1048576))-$((size - 1))"
got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "$cookie" -H "Range: $last_mb" "$media_url")"
[ "$got" = "206 1048576" ] || die "the last megabyte came back as '$got'"
read -r median worst <<<"$(times_ms 50 -H "$cookie" -H "Range: $last_mb" "$media_url")"
echo "range of the last megabyte, 50 requests: median ${median} ms, worst ${worst} ms (goal: median < 10 ms)"

listing_url="$base/library?path=Many&sort=title"
items="$(curl -s -H "$cookie" "$listing_url" | grep -c 'href="/library/item/' || true)"
[ "$items" = "50" ] || die "the listing page showed $items items, not 50"
read -r median worst <<<"$(times_ms 50 -H "$cookie" "$listing_url")"
echo "listing page of a 1,000-item folder, warm, 50 requests: median ${median} ms, worst ${worst} ms" \
  "(goal: median < 15 ms)"
