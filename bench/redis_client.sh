#!/usr/bin/env bash
# The Redis client's push rate beside redis-benchmark's RPUSH rate against the
# same private redis-server in the same run, as a ratio (target >= 0.8), and
# the subscribe-then-receive round-trip latency.
#
#   bench/redis_client.sh [build dir=build] [requests=200000]
#
# Both sides use 50 concurrent clients, one request in flight each (no
# pipelining) and a 3-byte value on the list "mylist".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
requests=${2:-200000}
tool="$build/bench/redis_client_bench"
[ -x "$tool" ] || cmake --build "$build" --target redis_client_bench

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
dir=$(mktemp -d)
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" --daemonize no \
  --loglevel warning --logfile "$dir/redis.log" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done

# The machine may be shared: alternate the two clients for a few rounds and
# compare the medians.
rounds=${ZAVI_BENCH_ROUNDS:-3}
anchors=() ours=()
for _ in $(seq "$rounds"); do
  anchors+=("$(redis-benchmark -p "$port" -c 50 -n "$requests" -t rpush -d 3 -q 2>/dev/null | tr '\r' '\n' |
    awk '/^RPUSH:/ {print $2}' | tail -1)")
  redis-cli -p "$port" del mylist >/dev/null
  ours+=("$("$tool" "127.0.0.1:$port" 50 "$requests" 3 0 | awk '/^push_rate/ {print $2}')")
  redis-cli -p "$port" del mylist >/dev/null
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
anchor=$(median "${anchors[@]}")
mine=$(median "${ours[@]}")

echo "redis-benchmark RPUSH -c 50: ${anchors[*]} requests/s (median ${anchor})"
echo "zavi RedisClient push, 50 pushers: ${ours[*]} requests/s (median ${mine})"
awk -v a="$anchor" -v o="$mine" 'BEGIN {printf "ratio zavi/redis-benchmark: %.2f (target >= 0.80)\n", o / a}'
"$tool" "127.0.0.1:$port" 50 0 3 500 | grep -v '^push_'
