#!/usr/bin/env bash
# Instructions per request on the small-file path, counted by callgrind:
# zavi on one processor (so one event loop) serves a 1 KiB file from
# static/ to curl, on the same processor so that the two take turns in the
# same order every run, over one keep-alive connection, once with FEW and once
# with MANY requests; the difference of the two totals, divided by the
# difference of the request counts, is the cost of one request without
# start-up. The count is deterministic to a few instructions per request,
# so it compares builds where a timed run on a shared machine cannot.
#
#   bench/http_callgrind.sh [ZAVI_BINARY]       default: build-bench/zavi
#   FEW=500 MANY=5500 bench/http_callgrind.sh build-base/zavi
#   KEEP=DIR bench/http_callgrind.sh     also keeps both profiles in DIR,
#                                        for callgrind_annotate
#
# zavi listens on :8080: run it inside a network namespace of its own
# (unshare -n) when anything else may use that port.
set -euo pipefail
cd "$(dirname "$0")/.."
zavi=$(realpath "${1:-build-bench/zavi}")
few=${FEW:-500}
many=${MANY:-5500}

for tool in valgrind curl; do
  command -v "$tool" >/dev/null || { echo "http_callgrind: $tool is not installed" >&2; exit 1; }
done
[ -x "$zavi" ] || { echo "http_callgrind: no zavi binary at $zavi" >&2; exit 1; }

tmp=$(mktemp -d)
zavi_pid=
cleanup() {
  [ -n "$zavi_pid" ] && kill "$zavi_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/static"
head -c 1024 /dev/zero | tr '\0' 'z' >"$tmp/static/1k.bin"

# count REQUESTS -> total instructions of the zavi process
count() {
  local requests=$1 out="$tmp/callgrind.$1"
  (cd "$tmp" && exec taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$out" \
     "$zavi" >/dev/null 2>"$tmp/zavi.err") &
  zavi_pid=$!
  for _ in $(seq 1 300); do
    curl -sf -o /dev/null --max-time 1 http://127.0.0.1:8080/1k.bin && break
    sleep 0.1
  done
  curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin || { echo "zavi did not start:"; cat "$tmp/zavi.err"; exit 1; }
  : >"$tmp/curl.conf"
  for _ in $(seq 1 "$requests"); do
    printf 'url = "http://127.0.0.1:8080/1k.bin"\noutput = "/dev/null"\n' >>"$tmp/curl.conf"
  done
  taskset -c 0 curl -sf --config "$tmp/curl.conf"
  kill -TERM "$zavi_pid"
  wait "$zavi_pid" 2>/dev/null || true
  zavi_pid=
  # The summary line of the profile: "summary: <Ir>".
  awk '/^summary:/ { print $2 }' "$out"
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$out" "$KEEP/"; fi
}

low=$(count "$few")
high=$(count "$many")
awk -v l="$low" -v h="$high" -v f="$few" -v m="$many" 'BEGIN {
  printf "http_callgrind: %d requests %d Ir, %d requests %d Ir: %.0f instructions per request\n", f, l, m, h, (h - l) / (m - f)
}'
