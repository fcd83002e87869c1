#!/usr/bin/env bash
# Installs every Debian package that building, testing and running FrameStash
# needs. Idempotent: when nothing is missing it returns at once without
# touching the network.
set -euo pipefail

packages=(
  # Toolchain.
  g++ cmake ninja-build pkg-config ccache make git
  # Test and benchmark frameworks; clang and its libFuzzer and sanitizer
  # runtimes for `make fuzz`.
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  # Libraries the program links against.
  libfmt-dev libsqlite3-dev libcrypt-dev libssl-dev libcurl4-openssl-dev
  libzip-dev libmagic-dev libsimdjson-dev nlohmann-json3-dev
  libtomlplusplus-dev libutf8proc-dev libhowardhinnant-date-dev tzdata
  libboost1.81-dev libboost-url1.81-dev
  # Outside programs the server runs, and tools the scripts use.
  ffmpeg yt-dlp sqlite3 apache2-utils file ca-certificates
  # The browser tests' headless browser; the web load benchmark's load
  # generator and its reference static file server.
  chromium wrk nginx-light
  # An emoji font for the headless browser (the library's folder cards).
  fonts-noto-color-emoji
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# Node.js and npm fetch Pico CSS during the build and run the browser tests.
# A machine may already have them from elsewhere (a newer Node.js with its own
# npm), so the commands are what counts, not Debian's package names.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
