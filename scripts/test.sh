#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero on any failure. The
# last line sums it all up, e.g.
#   zavi tests: 441 run, 0 failed, 1 skipped (ctest); sanitizers: asan+ubsan 355 run, tsan 180 run, 0 failed; fuzz: 6 targets, 4.2 M runs in 60 s, 0 crashed; total 12m41s
#
#   scripts/test.sh
#
# Steps, each using every processor available to the process:
#   build   install missing packages and build everything (scripts/setup.sh,
#           build-test/, RelWithDebInfo with line tables only)
#   ctest   every test in build-test/ (unit, real binaries, browser)
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#           of the in-process test binaries (tests/core, http, files, upload,
#           backend, admin), and their run
#   tsan    ThreadSanitizer build (build-tsan/) of the HTTP and Redis client
#           tests (tests/http, tests/backend), and their run
#   fuzz    the libFuzzer targets (clang, build-fuzz/), two at a time, each for
#           ZAVI_FUZZ_SECONDS seconds (default 20)
# A failing step does not stop the later ones, so one run shows every
# failure; each step's full output is kept in its build folder (*.log) and
# what failed is printed. Only a missing package stops everything at once.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${ZAVI_FUZZ_SECONDS:-20}
start=$SECONDS
failures=()

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Build output without ninja's progress lines: warnings and errors stay.
quiet_build() { grep -v -E '^\[[0-9]+/[0-9]+\] ' || true; }

# Prints the ctest log's blocks of the tests that failed (with
# --output-on-failure each is its status line and the output after it).
show_failed_tests() {
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = ($0 !~ / Passed / && $0 !~ /Skipped/) }
       /^ *Start +[0-9]+: / { show = 0 }
       /^[0-9]+% tests passed/ { show = 0 }
       show' "$1"
  sed -n '/^The following tests FAILED:/,$p' "$1"
}

# run_ctest NAME LOG CTEST_ARGS...: runs ctest (under the command in the
# array launcher, if any), leaves "run failed skipped" in ctest_counts and
# reports failures.
launcher=()
run_ctest() {
  local name=$1 log=$2 status=0
  shift 2
  "${launcher[@]}" ctest --output-on-failure -j "$jobs" --timeout 600 "$@" >"$log" 2>&1 || status=$?
  local total failed skipped
  total=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$log")
  failed=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of [0-9]*$/\1/p' "$log")
  skipped=$(grep -c '(Skipped)$' "$log")
  if [ -z "$total" ]; then
    echo "== $name: ctest did not finish (exit $status); last lines of $log:"
    tail -n 30 "$log"
    failures+=("$name: ctest did not finish")
    ctest_counts="0 1 0"
    return
  fi
  ctest_counts="$total $failed $skipped"
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    show_failed_tests "$log"
    failures+=("$name: $failed of $total tests failed")
  fi
}

# build_step NAME LOG COMMAND...: runs a configure-and-build command; on
# failure prints its output (without progress lines).
build_step() {
  local name=$1 log=$2
  shift 2
  if "$@" >"$log" 2>&1; then
    quiet_build <"$log" | grep -E 'warning|error' || true
    return 0
  fi
  echo "== $name: build failed; its output ($log):"
  quiet_build <"$log" | tail -n 200
  failures+=("$name: build failed")
  return 1
}

# --- build and ctest ---------------------------------------------------------
t=$SECONDS
mkdir -p build-test
# Optimised as released, with line tables only (-g1): enough for file:line
# in stack traces and sanitizer reports, and a third less compile time than
# full debug information.
line_tables="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
if ! scripts/setup.sh build-test RelWithDebInfo "$line_tables" >build-test/build.log 2>&1; then
  if grep -q '^setup: missing Debian packages' build-test/build.log; then
    cat build-test/build.log
    exit 1
  fi
  echo "== build: failed; its output (build-test/build.log):"
  quiet_build <build-test/build.log | tail -n 200
  failures+=("build failed")
  main_built=0
else
  quiet_build <build-test/build.log | grep -E 'warning|error' || true
  main_built=1
fi
build_time=$((SECONDS - t))
echo "== build: $(duration $build_time)"

t=$SECONDS
ctest_summary="ctest did not run"
if [ "$main_built" -eq 1 ]; then
  run_ctest ctest build-test/ctest.log --test-dir build-test
  read -r n f s <<<"$ctest_counts"
  ctest_summary="$n run, $f failed, $s skipped (ctest)"
fi
ctest_time=$((SECONDS - t))
echo "== ctest: $ctest_summary, $(duration $ctest_time)"

# --- sanitizers --------------------------------------------------------------
# Sanitizer builds: unoptimised (-O0), since they are built to run the tests
# once, and optimising took 40% more compile time than it saved in the runs
# (which mostly wait on sockets and timers); -g1 is enough for file:line in
# reports; assertions stay on. Only the test binaries they run
# are built. Any report fails its test (halt_on_error), and no check is
# off: Asio 1.22's mismatch of aligned_alloc and operator delete is avoided
# in the build itself (ASIO_HAS_STD_ALIGNED_ALLOC in CMakeLists.txt), so
# alloc_dealloc_mismatch stays on.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# sanitizer_step NAME OPTION FOLDER...: builds zavi_FOLDER_tests in
# build-NAME with the CMake option OPTION=ON and runs their tests (label
# unit-FOLDER), under the command in the array launcher. Leaves the counts
# NAME_failed (tests failed, 1 for a failed build), a line in NAME_summary
# and its short form in NAME_brief.
sanitizer_step() {
  local name=$1 option=$2 t=$SECONDS build_time targets labels
  shift 2
  targets=$(printf 'zavi_%s_tests ' "$@")
  labels=$(IFS='|'; echo "$*")
  mkdir -p "build-$name"
  printf -v "${name}_failed" 1
  if build_step "$name" "build-$name/build.log" "${launcher[@]}" bash -c '
       cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
         -DZAVI_BUILD_BENCH=OFF -DZAVI_BUILD_WORKER=OFF "-D$2=ON" >/dev/null &&
       cmake --build "$1" --target $3' _ "build-$name" "$option" "$targets"; then
    build_time=$((SECONDS - t))
    run_ctest "$name" "build-$name/ctest.log" --test-dir "build-$name" -L "^unit-($labels)\$"
    read -r n f s <<<"$ctest_counts"
    printf -v "${name}_failed" %s "$f"
    printf -v "${name}_summary" '%s run, %s failed, build %s, total %s' "$n" "$f" \
      "$(duration $build_time)" "$(duration $((SECONDS - t)))"
    printf -v "${name}_brief" '%s run' "$n"
  else
    printf -v "${name}_summary" 'build failed'
    printf -v "${name}_brief" 'build failed'
  fi
}

sanitizer_step asan ZAVI_SANITIZE core http files upload backend admin
echo "== asan+ubsan: $asan_summary"

# GCC's ThreadSanitizer needs a fixed memory layout that kernels with more
# address-space randomisation than it knows (vm.mmap_rnd_bits above 28, the
# default of newer kernels) break: it then stops with "unexpected memory
# mapping". A tiny probe tells; the remedy is running without address-space
# randomisation (setarch -R, inherited by every child), else, as root,
# lowering vm.mmap_rnd_bits to 28.
tsan_launcher() {
  mkdir -p build-tsan
  printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' >build-tsan/probe.cpp
  if ! g++ -fsanitize=thread -pthread build-tsan/probe.cpp -o build-tsan/probe >build-tsan/probe.log 2>&1; then
    echo "== tsan: cannot build with -fsanitize=thread (is libtsan2 installed?):"
    cat build-tsan/probe.log
    return 1
  fi
  build-tsan/probe >build-tsan/probe.log 2>&1 && return 0
  launcher=(setarch "$(uname -m)" -R)
  "${launcher[@]}" build-tsan/probe >build-tsan/probe.log 2>&1 && return 0
  launcher=()
  if [ "$(id -u)" -eq 0 ] && sysctl -q -w vm.mmap_rnd_bits=28 2>/dev/null; then
    echo "== tsan: set vm.mmap_rnd_bits=28 (ThreadSanitizer fails with more address-space randomisation)"
    build-tsan/probe >build-tsan/probe.log 2>&1 && return 0
  fi
  echo "== tsan: ThreadSanitizer cannot run here (neither setarch -R nor vm.mmap_rnd_bits=28 helped):"
  cat build-tsan/probe.log
  return 1
}

if tsan_launcher; then
  sanitizer_step tsan ZAVI_SANITIZE_THREAD http backend
  launcher=()
else
  tsan_failed=1 tsan_summary="cannot run here" tsan_brief="cannot run here"
  failures+=("tsan: ThreadSanitizer cannot run on this machine")
fi
echo "== tsan: $tsan_summary"

# --- fuzzers -----------------------------------------------------------------
# Each fuzzer's output goes to build-fuzz/logs/NAME.log; what is shown is one
# line per fuzzer, and on a crash its report and the input that caused it.
t=$SECONDS
fuzz_runs=0 fuzz_targets=0 fuzz_crashed=0 fuzz_summary="build failed"
fuzzers=$(cd fuzz && ls -- *_fuzz.cpp 2>/dev/null | sed 's/\.cpp$//' | tr '\n' ' ' || true)
mkdir -p build-fuzz/logs build-fuzz/artifacts
# shellcheck disable=SC2086
if [ -n "$fuzzers" ] && build_step fuzz build-fuzz/build.log bash -c '
     CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$1" -DZAVI_FUZZ=ON \
       -DZAVI_BUILD_TESTS=OFF -DZAVI_BUILD_BENCH=OFF -DZAVI_BUILD_WORKER=OFF >/dev/null &&
     cmake --build build-fuzz --target '"$fuzzers" _ "$line_tables"; then
  fuzz_build_time=$((SECONDS - t))
  run_fuzzer() {
    local f=$1 corpus="build-fuzz/corpus/$1" seeds=() status=0
    mkdir -p "$corpus"
    [ -d "fuzz/seeds/$f" ] && seeds=("fuzz/seeds/$f")
    # -timeout: an input that takes 10 s is a hang, reported like a crash.
    "build-fuzz/fuzz/$f" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$f-" "$corpus" "${seeds[@]}" >"build-fuzz/logs/$f.log" 2>&1 || status=$?
    echo "$status" >"build-fuzz/logs/$f.status"
  }
  fuzz_start=$SECONDS
  running=0
  for f in $fuzzers; do
    if [ "$running" -ge 2 ]; then wait -n; running=$((running - 1)); fi
    run_fuzzer "$f" &
    running=$((running + 1))
  done
  wait
  fuzz_run_time=$((SECONDS - fuzz_start))
  for f in $fuzzers; do
    fuzz_targets=$((fuzz_targets + 1))
    log="build-fuzz/logs/$f.log"
    status=$(cat "build-fuzz/logs/$f.status")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    if [ "$status" -eq 0 ]; then
      echo "-- $f: ${runs:-?} runs in ${seconds:-?} s"
      fuzz_runs=$((fuzz_runs + ${runs:-0}))
    else
      fuzz_crashed=$((fuzz_crashed + 1))
      echo "-- $f: FAILED (exit $status) after ${runs:-?} runs; its report ($log):"
      # The report without libFuzzer's progress and dictionary lines.
      grep -v -E '^(#[0-9]+\s|INFO: |"|###### |MS: )' "$log" | tail -n 80
      failures+=("fuzz: $f crashed")
    fi
  done
  fuzz_summary=$(awk -v t="$fuzz_targets" -v r="$fuzz_runs" -v s="$fuzz_run_time" -v c="$fuzz_crashed" \
    'BEGIN { printf "%d targets, %.1f M runs in %d s, %d crashed", t, r / 1e6, s, c }')
else
  fuzz_build_time=$((SECONDS - t))
  [ -z "$fuzzers" ] && fuzz_summary="no fuzzers"
fi
fuzz_time=$((SECONDS - t))
echo "== fuzz: $fuzz_summary, build $(duration $fuzz_build_time), total $(duration $fuzz_time)"

# --- summary -----------------------------------------------------------------
summary="zavi tests: $ctest_summary; sanitizers: asan+ubsan $asan_brief, tsan $tsan_brief,"
summary+=" $((asan_failed + tsan_failed)) failed; fuzz: $fuzz_summary; total $(duration $((SECONDS - start)))"
if [ ${#failures[@]} -ne 0 ]; then
  echo "== FAILED: $(IFS=';'; echo "${failures[*]}" | sed 's/;/; /g')"
  echo "$summary"
  exit 1
fi
echo "$summary"
