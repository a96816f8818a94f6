#!/usr/bin/env bash
# What the access log and the request figures cost: the small-file request
# rate of zavi (1 KiB, 64 connections) bare, beside the same with
# ZAVI_ACCESS_LOG (a file) and ZAVI_ADMIN_ADDRESS (metrics counted, scraped
# once a second). The target: at most 5 % fewer requests.
#
#   bench/observability_cost.sh [BUILD_DIR]        default: build
#   DURATION=10 ROUNDS=6 bench/observability_cost.sh build
#   OBSERVED=log bench/observability_cost.sh     the access log alone
#   OBSERVED=metrics bench/observability_cost.sh the metrics alone
#   CPUS=0-3 bench/observability_cost.sh         on processors 0 to 3 only
#
# A shared machine's load changes from one second to the next, so the two
# run at the same time, each in a network namespace of its own (unshare -n,
# so each has its own :8080; needs root) on processors of its own, and
# swap processors every round. Each round gives the ratio of the two rates
# measured side by side; two rounds in a row, one on each arrangement, give
# a pair whose geometric mean cancels what the two processor sets differ
# by (on a shared machine one set is often busier). The median pair is the
# figure, with the median
# rates and the server's CPU time per request beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zavi=$(realpath "$build/zavi")
duration=${DURATION:-10}
observed=${OBSERVED:-both}
rounds=${ROUNDS:-6}
rounds=$((rounds + rounds % 2))  # whole pairs
# The processors to use (CPUS=0-3 or 0,2,4,6; default all), split in four:
# two sets, each a server part and a client part.
cpu_list=()
IFS=, read -ra cpu_parts <<<"${CPUS:-0-$(($(nproc) - 1))}"
for part in "${cpu_parts[@]}"; do
  if [[ $part == *-* ]]; then cpu_list+=($(seq "${part%-*}" "${part#*-}")); else cpu_list+=("$part"); fi
done
quarter=$((${#cpu_list[@]} / 4))
[ "$quarter" -gt 0 ] || { echo "observability_cost: needs at least 4 processors (CPUS=${CPUS:-})" >&2; exit 1; }
cpu_slice() { local IFS=,; echo "${cpu_list[*]:$(($1 * quarter)):$quarter}"; }
set_one_server=${SET_ONE_SERVER:-$(cpu_slice 0)}
set_one_client=${SET_ONE_CLIENT:-$(cpu_slice 1)}
set_two_server=${SET_TWO_SERVER:-$(cpu_slice 2)}
set_two_client=${SET_TWO_CLIENT:-$(cpu_slice 3)}
tick=$(getconf CLK_TCK)

for tool in wrk curl unshare ip; do
  command -v "$tool" >/dev/null || { echo "observability_cost: $tool is not installed" >&2; exit 1; }
done
[ -x "$zavi" ] || { echo "observability_cost: no zavi binary at $build/zavi" >&2; exit 1; }
unshare -n true 2>/dev/null || { echo "observability_cost: unshare -n is not allowed (run as root)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/static"
head -c 1024 /dev/urandom >"$tmp/static/1k.bin"

# measure VARIANT SERVER_CPUS CLIENT_CPUS OUT: in a namespace of its own,
# starts zavi (bare, or observed: access log and metrics), warms up, loads
# it for DURATION seconds and writes "rate cpu_us_per_request" to OUT.
measure() {
  local variant=$1 server=$2 client=$3 out=$4
  unshare -n bash -s "$variant" "$server" "$client" "$out" "$zavi" "$tmp" "$duration" "$tick" "$observed" <<'SCRIPT'
set -euo pipefail
variant=$1 server=$2 client=$3 out=$4 zavi=$5 tmp=$6 duration=$7 tick=$8 observed=$9
ip link set lo up
env=()
if [ "$variant" = observed ]; then
  [ "$observed" = metrics ] || env+=(ZAVI_ACCESS_LOG="$tmp/access-$$.log")
  [ "$observed" = log ] || env+=(ZAVI_ADMIN_ADDRESS=127.0.0.1:9090)
fi
(cd "$tmp" && exec env "${env[@]}" taskset -c "$server" "$zavi" >/dev/null 2>"$tmp/zavi-$$.err") &
pid=$!
for _ in $(seq 1 100); do curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin && break; sleep 0.1; done
scraper=
if [ "$variant" = observed ] && [ "$observed" != log ]; then
  (while curl -sf -o /dev/null http://127.0.0.1:9090/metrics; do sleep 1; done) &
  scraper=$!
fi
threads=$(taskset -c "$client" nproc)
taskset -c "$client" wrk -t "$threads" -c 64 -d 2 http://127.0.0.1:8080/1k.bin >/dev/null
ticks() { local rest; rest=$(sed 's/^.*) //' "/proc/$pid/stat"); set -- $rest; echo $((${12} + ${13})); }
before=$(ticks)
result=$(taskset -c "$client" wrk -t "$threads" -c 64 -d "$duration" http://127.0.0.1:8080/1k.bin)
after=$(ticks)
[ -n "$scraper" ] && kill "$scraper" 2>/dev/null
kill "$pid"; wait "$pid" 2>/dev/null || true
if grep -q "Non-2xx" <<<"$result"; then echo "$result" >&2; exit 1; fi
rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")
awk -v r="$rate" -v t="$((after - before))" -v hz="$tick" -v d="$duration" \
  'BEGIN { printf "%s %.3f\n", r, (t / hz) * 1e6 / (r * d) }' >"$out"
SCRIPT
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bare_rates=() bare_cpu=() observed_rates=() observed_cpu=() ratios=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    measure bare "$set_one_server" "$set_one_client" "$tmp/bare" &
    measure observed "$set_two_server" "$set_two_client" "$tmp/observed" &
  else
    measure observed "$set_one_server" "$set_one_client" "$tmp/observed" &
    measure bare "$set_two_server" "$set_two_client" "$tmp/bare" &
  fi
  wait
  read -r br bc <"$tmp/bare"
  read -r orate oc <"$tmp/observed"
  bare_rates+=("$br") bare_cpu+=("$bc") observed_rates+=("$orate") observed_cpu+=("$oc")
  ratios+=("$(awk -v o="$orate" -v b="$br" 'BEGIN { print o / b }')")
done
br=$(printf "%s\n" "${bare_rates[@]}" | median) bc=$(printf "%s\n" "${bare_cpu[@]}" | median)
orate=$(printf "%s\n" "${observed_rates[@]}" | median) oc=$(printf "%s\n" "${observed_cpu[@]}" | median)
pairs=()
for ((i = 0; i < rounds; i += 2)); do
  pairs+=("$(awk -v a="${ratios[i]}" -v b="${ratios[i + 1]}" 'BEGIN { print sqrt(a * b) }')")
done
ratio=$(printf "%s\n" "${pairs[@]}" | median)
lines=$( (cat "$tmp"/access-*.log 2>/dev/null || true) | wc -l)
printf "observability_cost: 1 KiB, 64 conns, %s rounds of %s s side by side on cpus %s+%s and %s+%s (swapped each round); %s\n" \
  "$rounds" "$duration" "$set_one_server" "$set_one_client" "$set_two_server" "$set_two_client" "$(date -u +%FT%TZ)"
case $observed in
  log) what="access log" ;;
  metrics) what="metrics" ;;
  *) what="access log + metrics" ;;
esac
awk -v br="$br" -v bc="$bc" -v or="$orate" -v oc="$oc" -v ratio="$ratio" -v lines="$lines" -v what="$what" 'BEGIN {
  printf "%-34s %12.0f req/s %8.2f us cpu/req\n", "bare", br, bc
  printf "%-34s %12.0f req/s %8.2f us cpu/req\n", what, or, oc
  printf "%-34s %12.1f %% fewer requests (median of the pairs of rounds), %.1f %% more cpu/req\n", "cost", (1 - ratio) * 100, (oc / bc - 1) * 100
  printf "(%d access log lines written)\n", lines
}'
echo "rounds, req/s: bare ${bare_rates[*]}; observed ${observed_rates[*]}"
echo "pairs of rounds, observed/bare: ${pairs[*]}"
