#!/usr/bin/env bash
# The browser test: the upload page in headless Chromium (driven by
# Playwright) against the real zavi binary, a real redis-server and a fake
# backend.
#
#   tests/browser/run.sh ZAVI_BINARY WORK_DIR
#
# Installs what is missing (Chromium and Node from Debian when running as
# root, playwright-core from npm into WORK_DIR); exits 77 (ctest's skip code)
# with a message saying why when one of them cannot be had. zavi always listens on :8080, so
# ctest runs this under the same lock as the other tests of the real binary.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
zavi=${1:?usage: run.sh ZAVI_BINARY WORK_DIR}
work=${2:?usage: run.sh ZAVI_BINARY WORK_DIR}
skip() { echo "SKIPPED browser test: $*"; exit 77; }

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

deps="$work/browser-deps"
if [ ! -f "$deps/node_modules/playwright-core/package.json" ]; then
  command -v npm >/dev/null || skip "playwright-core is not installed and there is no npm to install it"
  mkdir -p "$deps"
  cp "$here/package.json" "$deps/"
  echo "installing playwright-core into $deps"
  (cd "$deps" && timeout 300 npm install --no-audit --no-fund --loglevel=error) ||
    skip "npm install of playwright-core failed (no registry access?)"
fi

run="$work/browser-run"
rm -rf "$run"
mkdir -p "$run/source" "$run/target"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

# Readiness is polled with a bound: neither redis-server nor zavi announces
# it on a channel a shell can wait on without racing its log.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "FAILED: $what did not come up within 10 s"
  exit 1
}

port=$(( 20000 + RANDOM % 20000 ))
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no >"$run/redis.log" 2>&1 &
pids+=($!)
wait_for "redis-server on port $port" redis-cli -p "$port" ping

queue=browser channel=browser-results go=browser-go
"$here/fake_backend.sh" "$port" "queue:$queue" "$channel" "$run/source" "$run/target" "$go" \
  >"$run/backend.log" 2>&1 &
pids+=($!)

if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/; then
  echo "FAILED: something already listens on :8080"
  exit 1
fi
(cd "$root" && exec env ZAVI_SOURCE_FOLDER="$run/source" ZAVI_TARGET_FOLDER="$run/target" \
  ZAVI_REDIS_ADDRESS="127.0.0.1:$port" ZAVI_REDIS_IMAGE_QUEUE="$queue" \
  ZAVI_REDIS_RESULT_CHANNEL="$channel" "$zavi" >"$run/zavi.out" 2>"$run/zavi.err") &
pids+=($!)
wait_for "zavi on :8080" curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/

NODE_PATH="$deps/node_modules" CHROMIUM="$chromium" REDIS_PORT="$port" GO_KEY="$go" \
  SAMPLE_PNG="$here/sample.png" SCREENSHOTS="$run" \
  timeout 120 node "$here/upload_page_test.js"
status=$?
if [ "$status" -ne 0 ]; then
  echo "--- zavi stderr"; cat "$run/zavi.err"
  echo "--- backend log"; cat "$run/backend.log"
fi
exit "$status"
