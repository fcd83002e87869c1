#!/usr/bin/env bash
# Starts the server for `make run`. With FRAMESTASH_USERNAME and
# FRAMESTASH_PASSWORD_HASH set, they are used as they are. Otherwise the
# first run picks a random password for the user "admin", prints it once, and
# keeps only its bcrypt hash (mode 0600) in the data directory; later runs
# reuse that hash. The server itself always requires both variables.
set -euo pipefail

binary="$1"

# Where to point a browser: the public address when one is configured, else
# this machine on the configured port.
announce() {
  local url="${FRAMESTASH_BASE_URL:-http://localhost:${FRAMESTASH_PORT:-8080}/}"
  echo "FrameStash: open $url in a browser (Ctrl-C stops the server)"
}

if [ -n "${FRAMESTASH_USERNAME:-}" ] && [ -n "${FRAMESTASH_PASSWORD_HASH:-}" ]; then
  announce
  exec "$binary"
fi

data_dir="${FRAMESTASH_DATA_DIR:-./data}"
hash_file="$data_dir/admin-password.bcrypt"
mkdir -p "$data_dir"

if [ ! -s "$hash_file" ]; then
  password="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  (
    umask 077
    # The password goes through standard input, never the command line.
    printf '%s' "$password" | htpasswd -inBC 12 "" | tr -d ':\n' > "$hash_file.tmp"
    mv "$hash_file.tmp" "$hash_file"
  )
  chmod 600 "$hash_file"
  echo "================================================================"
  echo " FrameStash first run: sign in as  admin  with password"
  echo "   $password"
  echo " Only its hash is kept ($hash_file); this is the one time it is shown."
  echo "================================================================"
fi

export FRAMESTASH_USERNAME="admin"
FRAMESTASH_PASSWORD_HASH="$(cat "$hash_file")"
export FRAMESTASH_PASSWORD_HASH
announce
exec "$binary"
