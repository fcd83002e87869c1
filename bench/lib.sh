# Start-up shared by the load benchmarks (web_load.sh, media_load.sh): sourced
# from the repository's root, never run by itself.
#
#   bench_begin <name> <binary> <tool>...
#   start_server <binary> <data dir>
#   start_nginx <types> <root> <probe path> <what the probe fetches>
#
# bench_begin checks the prerequisites, makes the temporary directory $work and
# sets the traps that stop every process started here (the server, nginx) and
# remove $work on exit, on INT and on TERM. Everything listens on 127.0.0.1
# only.
# shellcheck shell=bash

bench_name="bench"
password="bench-password"
work=""
server_pid=""
nginx_pid=""

# die <message>: prints "<name>: <message>" and exits with status 1.
die() {
  echo "$bench_name: $*" >&2
  exit 1
}

# bench_begin <name> <binary> <tool>...: names the script in messages, checks
# that <binary> is built and that nginx and each tool is installed (sets
# nginx_bin), and makes the temporary directory $work
# ($TMPDIR/framestash-<name with - for _>.XXXXXX) removed on exit.
bench_begin() {
  bench_name="$1"
  local binary="$2"
  shift 2
  [ -x "$binary" ] || die "$binary is not built; run make (or make bench and pass build-bench/framestash)"
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  [ -x "$nginx_bin" ] || die "nginx is missing; run scripts/setup.sh"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh"
  done

  work="$(mktemp -d "${TMPDIR:-/tmp}/framestash-${bench_name//_/-}.XXXXXX")"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# stop_process <pid> <signal> <tenths of a second>: sends <signal>, waits that
# long for the process to end, then kills it.
stop_process() {
  local pid="$1" signal="$2" tenths="$3"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 1 "$tenths"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local status=$?
  stop_process "$server_pid" TERM 200
  # The nginx master stops its workers on SIGQUIT.
  stop_process "$nginx_pid" QUIT 100
  [ -z "$work" ] || rm -rf "$work"
  exit "$status"
}

# free_port [port to avoid]...: prints a port nobody on this machine listens on
# (a connection attempt is refused), other than those given. It is picked at
# random below the kernel's ephemeral range: every outgoing connection takes
# its local port from that range, so a port from there could go to another
# process between this check and the listen.
free_port() {
  local first=10000 ephemeral_first=32768 port avoid taken
  read -r ephemeral_first _ 2>/dev/null </proc/sys/net/ipv4/ip_local_port_range || true
  [[ "$ephemeral_first" =~ ^[0-9]+$ ]] || ephemeral_first=32768
  ((ephemeral_first - first >= 1000)) ||
    die "the ephemeral port range starts at $ephemeral_first, leaving no ports to pick from"
  for _ in $(seq 1 100); do
    # RANDOM has 15 bits; two of them cover any span of ports.
    port=$((first + (RANDOM * 32768 + RANDOM) % (ephemeral_first - first)))
    taken=""
    for avoid in "$@"; do
      [ "$port" = "$avoid" ] && taken=1
    done
    [ -z "$taken" ] || continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  die "found no free loopback port between $first and $ephemeral_first"
}

# wait_for <url> <status> <seconds>: waits until `curl` of <url> answers with
# <status>, for at most <seconds>; fails otherwise.
wait_for() {
  local url="$1" want="$2" deadline=$((SECONDS + $3)) got
  while [ "$SECONDS" -lt "$deadline" ]; do
    got="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url" || true)"
    [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}

# start_server <binary> <data dir>: starts FrameStash on a free loopback port
# with <data dir> (made if missing), the user "admin" and $password, logging
# at FRAMESTASH_LOG_LEVEL (warn) to $work/server.log, and signs in with curl.
# Sets port, base (its URL), server_pid and session (the session cookie's
# value).
start_server() {
  local binary="$1" data="$2" hash status
  port="$(free_port)"
  base="http://127.0.0.1:$port"
  hash="$(htpasswd -bnBC 4 "" "$password" | tr -d ':\n')"
  mkdir -p "$data"
  env -u FRAMESTASH_BASE_URL \
    FRAMESTASH_DATA_DIR="$data" \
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
  if [ "$status" != "303" ] || [ -z "$session" ]; then
    die "sign-in failed (status $status, no session cookie)"
  fi
}

# start_nginx <types> <root> <probe path> <what>: starts nginx on a free
# loopback port other than the server's, serving <root> with sendfile and the
# MIME <types> (the body of a `types` block, e.g. "text/css css;"), from a
# configuration in $work/nginx (no root, no system paths); waits until
# <probe path> answers 200, else fails with "nginx did not serve <what>".
# Sets nginx_port and nginx_pid.
start_nginx() {
  local types="$1" root="$2" probe="$3" what="$4" user_directive=""
  nginx_port="$(free_port "${port:-}")"
  mkdir -p "$work/nginx/temp"
  # Started by root, nginx would hand its workers to "nobody", who may not read
  # the private temporary directory: they run as the current user instead.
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
    $types
  }
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
EOF
  "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  if ! wait_for "http://127.0.0.1:$nginx_port$probe" 200 30; then
    tail -n 5 "$work/nginx/error.log" >&2 || true
    die "nginx did not serve $what within 30 seconds"
  fi
}
