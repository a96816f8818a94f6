#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero on any failure.
#
#   scripts/test.sh
#
# Steps: install missing packages and build (scripts/setup.sh), run ctest,
# then build the libFuzzer targets with clang and run each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/setup.sh build-test RelWithDebInfo

echo "== ctest"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600

echo "== fuzzers"
fuzz_seconds=${ZAVI_FUZZ_SECONDS:-20}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVI_FUZZ=ON \
  -DZAVI_BUILD_TESTS=OFF -DZAVI_BUILD_BENCH=OFF -DZAVI_BUILD_WORKER=OFF >/dev/null
fuzzers=$(cd fuzz && ls *_fuzz.cpp 2>/dev/null | sed 's/\.cpp$//' || true)
if [ -n "$fuzzers" ]; then
  # shellcheck disable=SC2086
  cmake --build build-fuzz --target $fuzzers
  for f in $fuzzers; do
    corpus="build-fuzz/corpus/$f"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/seeds/$f" ] && seeds=("fuzz/seeds/$f")
    echo "-- $f for ${fuzz_seconds}s"
    "build-fuzz/fuzz/$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
  done
fi
echo "== all tests passed"
