#!/usr/bin/env bash
# The browser test: the upload page in headless Chromium (driven by
# Playwright) against the real zavi binary, a real redis-server and either a
# fake backend that holds each task until the test releases it, or the real
# zavi-worker (with --worker=PATH; an empty PATH means the worker is not part
# of this build, and the test is skipped).
#
#   tests/browser/run.sh ZAVI_BINARY WORK_DIR [--worker=ZAVI_WORKER_BINARY]
#
# Installs what is missing (Chromium and Node from Debian when running as
# root, playwright-core and @axe-core/playwright from npm into WORK_DIR);
# exits 77 (ctest's skip code) with a message saying why when one of them
# cannot be had. zavi always listens on :8080, so ctest runs this under the
# same lock as the other tests of the real binary. Screenshots of every
# state the tests look at go into WORK_DIR/browser-run-MODE.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
zavi=${1:?usage: run.sh ZAVI_BINARY WORK_DIR}
work=${2:?usage: run.sh ZAVI_BINARY WORK_DIR [--worker=ZAVI_WORKER_BINARY]}
skip() { echo "SKIPPED browser test: $*"; exit 77; }
worker= mode=fake
case "${3:-}" in
  "") ;;
  --worker=*)
    mode=worker worker=${3#--worker=}
    [ -n "$worker" ] || skip "the zavi-worker target is not part of this build (ZAVI_BUILD_WORKER=OFF or libvips-dev missing)"
    [ -x "$worker" ] || skip "zavi-worker is not built at $worker (build the zavi-worker target)"
    ;;
  *) echo "usage: run.sh ZAVI_BINARY WORK_DIR [--worker=ZAVI_WORKER_BINARY]"; exit 2 ;;
esac

# Missing Debian packages are installed when this runs as root with apt.
install_package() {
  [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null || return 1
  echo "installing the Debian package $1"
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq --no-install-recommends "$1" >/dev/null 2>&1
}
chromium=${ZAVI_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ] && [ -z "${ZAVI_CHROMIUM:-}" ]; then install_package chromium; fi
[ -x "$chromium" ] || skip "no Chromium at $chromium and it could not be installed (Debian package chromium)"
command -v node >/dev/null || install_package nodejs
command -v node >/dev/null || skip "no node and it could not be installed (Debian package nodejs)"
command -v npm >/dev/null || install_package npm
command -v redis-server >/dev/null || skip "no redis-server"
command -v redis-cli >/dev/null || skip "no redis-cli"

# The npm packages (playwright-core, and @axe-core/playwright for the
# accessibility audit) are installed as package.json lists them, again when
# it changed.
deps="$work/browser-deps"
if ! cmp -s "$here/package.json" "$deps/package.json" ||
   [ ! -f "$deps/node_modules/playwright-core/package.json" ] ||
   [ ! -f "$deps/node_modules/@axe-core/playwright/package.json" ]; then
  command -v npm >/dev/null || skip "the npm packages of tests/browser/package.json are not installed and there is no npm to install them"
  mkdir -p "$deps"
  cp "$here/package.json" "$deps/"
  echo "installing playwright-core and @axe-core/playwright into $deps"
  (cd "$deps" && timeout 300 npm install --no-audit --no-fund --loglevel=error) ||
    { rm -f "$deps/package.json"; skip "npm install of playwright-core and @axe-core/playwright failed (no registry access?)"; }
fi

run="$work/browser-run-$mode"
rm -rf "$run"
mkdir -p "$run/source" "$run/target"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

show_logs() {
  for log in "$run/zavi.err" "$run/backend.log"; do
    [ -f "$log" ] && { echo "--- ${log##*/}"; cat "$log"; }
  done
}
fail() { echo "FAILED: $*"; show_logs; exit 1; }

# Readiness is polled with a bound: neither redis-server nor zavi announces
# it on a channel a shell can wait on without racing its log.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "$what did not come up within 10 s"
}

# A random port below the kernel's ephemeral range (32768 up), where the
# other tests' client connections live; a port that is taken all the same
# makes redis-server exit at once, and another is tried.
start_redis() {
  for _ in $(seq 1 10); do
    port=$(( 20000 + RANDOM % 12000 ))
    redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no >"$run/redis.log" 2>&1 &
    local pid=$!
    for _ in $(seq 1 200); do
      if redis-cli -p "$port" ping >/dev/null 2>&1; then
        pids+=("$pid")
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  fail "redis-server did not come up on any of 10 ports"
}
start_redis

queue=browser channel=browser-results go=browser-go
if [ "$mode" = fake ]; then
  "$here/fake_backend.sh" "$port" "queue:$queue" "$channel" "$run/source" "$run/target" "$go" \
    >"$run/backend.log" 2>&1 &
  pids+=($!)
  test_script=upload_page_test.js
else
  # A small output limit so the test sees the large JPEG fitted; the delay
  # keeps each task waiting long enough for the page's waiting state to be
  # seen.
  env ZAVI_SOURCE_FOLDER="$run/source" ZAVI_TARGET_FOLDER="$run/target" \
    ZAVI_REDIS_ADDRESS="127.0.0.1:$port" ZAVI_REDIS_IMAGE_QUEUE="$queue" \
    ZAVI_REDIS_RESULT_CHANNEL="$channel" ZAVI_WORKER_NAME=browser-test ZAVI_WORKER_JOBS=2 \
    ZAVI_WORKER_MAX_DIMENSION=400 ZAVI_WORKER_TEST_DELAY_MS=1500 \
    "$worker" >"$run/backend.log" 2>&1 &
  pids+=($!)
  wait_for "zavi-worker" grep -q "ready: waiting for tasks" "$run/backend.log"
  test_script=upload_page_real_worker_test.js
fi

# Other programs on this machine (other test runs, benchmarks) may hold
# :8080 for a while; wait for it, bounded, and make sure the server that
# answers is the one started here, not one that took the port in between.
listens_on_8080() { ss -Hltnp 'sport = :8080' 2>/dev/null | grep -q "pid=$1,"; }
zavi_pid=
for attempt in 1 2 3; do
  for i in $(seq 1 240); do
    [ -z "$(ss -Hltn 'sport = :8080' 2>/dev/null)" ] && break
    [ "$i" -eq 1 ] && echo "waiting (up to 120 s) for :8080 to be free"
    sleep 0.5
  done
  [ -z "$(ss -Hltn 'sport = :8080' 2>/dev/null)" ] || fail ":8080 stayed taken for 120 s"
  (cd "$root" && exec env ZAVI_SOURCE_FOLDER="$run/source" ZAVI_TARGET_FOLDER="$run/target" \
    ZAVI_REDIS_ADDRESS="127.0.0.1:$port" ZAVI_REDIS_IMAGE_QUEUE="$queue" \
    ZAVI_REDIS_RESULT_CHANNEL="$channel" ZAVI_SHUTDOWN_TIMEOUT=2 "$zavi" >"$run/zavi.out" 2>"$run/zavi.err") &
  zavi_pid=$!
  for _ in $(seq 1 200); do
    listens_on_8080 "$zavi_pid" && break
    kill -0 "$zavi_pid" 2>/dev/null || break
    sleep 0.05
  done
  if listens_on_8080 "$zavi_pid"; then pids+=("$zavi_pid"); break; fi
  kill "$zavi_pid" 2>/dev/null; wait "$zavi_pid" 2>/dev/null
  grep -q "address already in use" "$run/zavi.err" || fail "zavi did not come up"
  echo "another program took :8080 first (attempt $attempt); trying again"
  zavi_pid=
done
[ -n "$zavi_pid" ] || fail "could not get :8080 for zavi"
wait_for "zavi on :8080" curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/

NODE_PATH="$deps/node_modules" CHROMIUM="$chromium" REDIS_PORT="$port" GO_KEY="$go" \
  SAMPLE_PNG="$here/sample.png" SAMPLE_JPEG="$here/sample.jpg" MAX_DIMENSION=400 SCREENSHOTS="$run" \
  timeout 500 node "$here/$test_script"
status=$?
[ "$status" -eq 0 ] || show_logs
exit "$status"
