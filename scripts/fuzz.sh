#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/targets.cmake) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each for FUZZ_SECONDS seconds
# (60 unless set) on its corpus in fuzz/corpus/<target>. Afterwards the
# corpus is minimised again (libFuzzer's -merge=1), so that what is
# committed stays small. An input that finds a fault is copied to
# fuzz/regressions/<target>/, which the test suite replays, and the script
# fails. FUZZ_TARGETS limits the run to some targets; FUZZ_BUILD_DIR
# chooses the build directory (build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
targets="${FUZZ_TARGETS:-$(sed -n 's/^framestash_fuzz_target(\([a-z_0-9]*\) .*/\1/p' fuzz/targets.cmake)}"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFRAMESTASH_FUZZ=ON -DFRAMESTASH_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
found=()
for target in $targets; do
  program="$build/fuzz/fuzz_$target"
  corpus="fuzz/corpus/$target"
  fresh="$scratch/$target-new"
  artifacts="$scratch/$target-artifacts"
  mkdir -p "$corpus" "$fresh" "$artifacts"
  echo "fuzz: $target for ${seconds}s" >&2
  status=0
  # New inputs go to the first directory; the stored corpus is read too.
  "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$fresh" "$corpus" 2>"$scratch/$target.log" || status=$?
  tail -n 12 "$scratch/$target.log" >&2
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    mkdir -p "fuzz/regressions/$target"
    for input in "$artifacts"/*; do
      [ -e "$input" ] || continue
      cp "$input" "fuzz/regressions/$target/"
      echo "fuzz: $target: kept $(basename "$input") in fuzz/regressions/$target" >&2
    done
    found+=("$target")
  fi
  # Keep only the inputs that reach code no other input reaches, old and
  # new (edges only: hit counts would keep many near copies).
  merged="$scratch/$target-merged"
  mkdir -p "$merged"
  if "$program" -merge=1 -use_counters=0 -timeout=20 -rss_limit_mb=4096 "$merged" "$corpus" "$fresh" \
    >"$scratch/$target-merge.log" 2>&1; then
    rm -rf "$corpus"
    mv "$merged" "$corpus"
  else
    echo "fuzz: $target: merge failed, corpus kept as it was (see below)" >&2
    tail -n 5 "$scratch/$target-merge.log" >&2
  fi
  echo "fuzz: $target: $(ls "$corpus" | wc -l) inputs in $corpus" >&2
done

if [ ${#found[@]} -ne 0 ]; then
  echo "fuzz: findings in: ${found[*]}" >&2
  exit 1
fi
echo "fuzz: no findings" >&2
