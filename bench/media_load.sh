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
# The start-up (ports, server, sign-in, nginx, clean-up) is bench/lib.sh's.
# Everything listens on 127.0.0.1 only, every run is bounded in time, and
# every process started here is stopped on exit. The page cache is warm for
# both servers (the file is read once before the runs).
set -euo pipefail

cd "$(dirname "$0")/.."
binary="${1:-build/framestash}"
media_mb="${MEDIA_MB:-1024}"
stream_runs="${STREAM_RUNS:-3}"

# shellcheck source=bench/lib.sh
. bench/lib.sh
bench_begin media_load "$binary" curl htpasswd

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
start_server "$binary" "$work/data"
cookie="Cookie: session=$session"

# --- nginx ------------------------------------------------------------------
start_nginx "video/mp4 mp4;" "$library/Film" /film.mp4 "the file"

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
