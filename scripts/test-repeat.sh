#!/usr/bin/env bash
# Runs the test suite of a build tree several times in a row and stops at the
# first run with a failure, showing that run's whole output.
#
#   scripts/test-repeat.sh <build dir> <runs> <parallel jobs>
set -euo pipefail
if [[ $# -ne 3 ]]; then
  echo "usage: $0 <build dir> <runs> <parallel jobs>" >&2
  exit 2
fi
build=$1 runs=$2 jobs=$3
log="$build/test-repeat.log"
for ((i = 1; i <= runs; i++)); do
  echo "test-repeat: run $i of $runs"
  if ! ctest --test-dir "$build" --output-on-failure -j "$jobs" >"$log" 2>&1; then
    cat "$log"
    echo "test-repeat: run $i failed (its output: $log)"
    exit 1
  fi
done
echo "test-repeat: $runs runs passed"
