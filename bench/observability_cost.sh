#!/usr/bin/env bash
# What the access log and the request figures cost: the small-file request
# rate of zavi (1 KiB, 64 connections) bare, beside the same run with
# ZAVI_ACCESS_LOG (a file) and ZAVI_ADMIN_ADDRESS (metrics counted, scraped
# once a second). Rounds alternate between the two so that a busy moment of
# the shared machine does not fall on one of them only; medians shown, with
# the server's CPU time per request. The target: at most 5 % fewer requests.
#
#   unshare -n bash -c 'ip link set lo up && bench/observability_cost.sh [BUILD_DIR]'
#   DURATION=10 ROUNDS=5 SERVER_CPUS=0-3 CLIENT_CPUS=4-7 bench/observability_cost.sh build
#
# zavi listens on :8080, which must be free (hence the private network).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zavi=$(realpath "$build/zavi")
duration=${DURATION:-10}
rounds=${ROUNDS:-5}
cpus=$(nproc)
half=$((cpus / 2 > 0 ? cpus / 2 : 1))
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
client_cpus=${CLIENT_CPUS:-$((half < cpus ? half : 0))-$((cpus - 1))}
threads=${WRK_THREADS:-$(taskset -c "$client_cpus" nproc)}
tick=$(getconf CLK_TCK)

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "observability_cost: $tool is not installed" >&2; exit 1; }
done
[ -x "$zavi" ] || { echo "observability_cost: no zavi binary at $build/zavi" >&2; exit 1; }
if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/; then
  echo "observability_cost: :8080 is taken (run it in unshare -n)" >&2
  exit 1
fi

tmp=$(mktemp -d)
zavi_pid= scraper_pid=
stop_zavi() {
  if [ -n "$scraper_pid" ]; then kill "$scraper_pid" 2>/dev/null || true; wait "$scraper_pid" 2>/dev/null || true; fi
  if [ -n "$zavi_pid" ]; then kill "$zavi_pid" 2>/dev/null || true; wait "$zavi_pid" 2>/dev/null || true; fi
  zavi_pid= scraper_pid=
  return 0
}
trap 'stop_zavi; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/static"
head -c 1024 /dev/urandom >"$tmp/static/1k.bin"

# start_zavi bare|observed
start_zavi() {
  local env=()
  if [ "$1" = observed ]; then
    env=(ZAVI_ACCESS_LOG="$tmp/access.log" ZAVI_ADMIN_ADDRESS=127.0.0.1:9090)
  fi
  (cd "$tmp" && exec env "${env[@]}" taskset -c "$server_cpus" "$zavi" >/dev/null 2>"$tmp/zavi.err") &
  zavi_pid=$!
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin && break
    sleep 0.1
  done
  curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin || { cat "$tmp/zavi.err"; exit 1; }
  if [ "$1" = observed ]; then
    (while curl -sf -o /dev/null http://127.0.0.1:9090/metrics; do sleep 1; done) &
    scraper_pid=$!
  fi
}

cpu_ticks() {
  local rest
  rest=$(sed 's/^.*) //' "/proc/$1/stat")
  set -- $rest
  echo $((${12} + ${13}))
}

# run -> "requests_per_second cpu_microseconds_per_request"
run() {
  local before after out rps
  taskset -c "$client_cpus" wrk -t "$threads" -c 64 -d 2 http://127.0.0.1:8080/1k.bin >/dev/null
  before=$(cpu_ticks "$zavi_pid")
  out=$(taskset -c "$client_cpus" wrk -t "$threads" -c 64 -d "$duration" http://127.0.0.1:8080/1k.bin)
  after=$(cpu_ticks "$zavi_pid")
  if grep -q "Non-2xx" <<<"$out"; then echo "$out" >&2; exit 1; fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  awk -v r="$rps" -v t="$((after - before))" -v hz="$tick" -v d="$duration" \
    'BEGIN { printf "%s %.3f\n", r, (t / hz) * 1e6 / (r * d) }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bare_rates=() bare_cpu=() obs_rates=() obs_cpu=()
for round in $(seq 1 "$rounds"); do
  order="bare observed"
  [ $((round % 2)) -eq 0 ] && order="observed bare"
  for variant in $order; do
    start_zavi "$variant"
    read -r rate cpu < <(run)
    stop_zavi
    if [ "$variant" = bare ]; then bare_rates+=("$rate") bare_cpu+=("$cpu"); else obs_rates+=("$rate") obs_cpu+=("$cpu"); fi
  done
done
br=$(printf "%s\n" "${bare_rates[@]}" | median) bc=$(printf "%s\n" "${bare_cpu[@]}" | median)
or=$(printf "%s\n" "${obs_rates[@]}" | median) oc=$(printf "%s\n" "${obs_cpu[@]}" | median)
lines=$(wc -l <"$tmp/access.log")
printf "observability_cost: 1 KiB, 64 conns, %s rounds of %s s, zavi on cpus %s, wrk -t%s on cpus %s; %s\n" \
  "$rounds" "$duration" "$server_cpus" "$threads" "$client_cpus" "$(date -u +%FT%TZ)"
awk -v br="$br" -v bc="$bc" -v or="$or" -v oc="$oc" -v lines="$lines" 'BEGIN {
  printf "%-34s %12.0f req/s %8.2f us cpu/req\n", "bare", br, bc
  printf "%-34s %12.0f req/s %8.2f us cpu/req\n", "access log + metrics", or, oc
  printf "%-34s %12.1f %%     %8.1f %%\n", "cost", (1 - or / br) * 100, (oc / bc - 1) * 100
  printf "(%d access log lines written in the observed rounds)\n", lines
}'
echo "rounds, req/s: bare ${bare_rates[*]}; observed ${obs_rates[*]}"
