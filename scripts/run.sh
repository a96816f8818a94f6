#!/usr/bin/env bash
# Starts the whole image service on this machine: Redis (unless one is
# given), the processing worker and the front end on :8080.
#
#   scripts/run.sh
#
# Installs missing Debian packages and builds in Release (scripts/setup.sh,
# build folder build-run). When ZAVI_REDIS_ADDRESS is unset it starts a
# private redis-server on a free loopback port with its data in run/redis;
# with ZAVI_REDIS_ADDRESS set it uses that server and starts none. Unset
# folders and names default to run/source, run/target, "images" and
# "results". Ctrl-C stops everything it started, and so does either program
# ending on its own. ZAVI_PUBLIC_ORIGIN (default http://localhost:8080) is
# the origin the result page links to. Unless set, the waits are bounded
# (head 10 s, idle keep-alive 60 s, result 120 s; the README says why) and
# the admin listeners are on 127.0.0.1:9090 (front end) and :9091 (worker).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh build-run Release -DZAVI_BUILD_TESTS=OFF -DZAVI_BUILD_BENCH=OFF \
  "-DZAVI_PUBLIC_ORIGIN=${ZAVI_PUBLIC_ORIGIN:-http://localhost:8080}"

run_dir=$root/run
export ZAVI_SOURCE_FOLDER=${ZAVI_SOURCE_FOLDER:-$run_dir/source}
export ZAVI_TARGET_FOLDER=${ZAVI_TARGET_FOLDER:-$run_dir/target}
export ZAVI_REDIS_IMAGE_QUEUE=${ZAVI_REDIS_IMAGE_QUEUE:-images}
export ZAVI_REDIS_RESULT_CHANNEL=${ZAVI_REDIS_RESULT_CHANNEL:-results}
export ZAVI_HEADER_TIMEOUT=${ZAVI_HEADER_TIMEOUT:-10}
export ZAVI_IDLE_TIMEOUT=${ZAVI_IDLE_TIMEOUT:-60}
export ZAVI_RESULT_TIMEOUT=${ZAVI_RESULT_TIMEOUT:-120}
export ZAVI_ADMIN_ADDRESS=${ZAVI_ADMIN_ADDRESS:-127.0.0.1:9090}
export ZAVI_WORKER_ADMIN_ADDRESS=${ZAVI_WORKER_ADMIN_ADDRESS:-127.0.0.1:9091}
mkdir -p "$ZAVI_SOURCE_FOLDER" "$ZAVI_TARGET_FOLDER"

# Started last, stopped first: the front end, then the worker, then Redis.
# Each runs in a session of its own, so a Ctrl-C in the terminal reaches only
# this script, which then stops them in that order (Redis would otherwise
# quit at once and leave the worker's last answers hanging).
pids=()
stop_all() {
  trap - EXIT INT TERM
  local i
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  echo "run: stopped"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if [ -z "${ZAVI_REDIS_ADDRESS:-}" ]; then
  port=6400
  while port_in_use "$port"; do port=$((port + 1)); done
  mkdir -p "$run_dir/redis"
  # Append-only persistence: queued tasks survive a restart of this script.
  setsid redis-server --port "$port" --bind 127.0.0.1 --dir "$run_dir/redis" \
    --appendonly yes --save "" --daemonize no --logfile "$run_dir/redis/redis.log" &
  pids+=($!)
  for _ in $(seq 100); do
    redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG && break
    kill -0 "${pids[0]}" 2>/dev/null || { echo "run: redis-server failed; see $run_dir/redis/redis.log" >&2; exit 1; }
    sleep 0.1
  done
  export ZAVI_REDIS_ADDRESS=127.0.0.1:$port
  echo "run: private redis-server on $ZAVI_REDIS_ADDRESS, data in $run_dir/redis"
else
  echo "run: using the Redis server at $ZAVI_REDIS_ADDRESS"
fi

setsid build-run/worker/zavi-worker &
pids+=($!)
setsid build-run/zavi &
pids+=($!)

echo "run: source $ZAVI_SOURCE_FOLDER, target $ZAVI_TARGET_FOLDER, queue queue:$ZAVI_REDIS_IMAGE_QUEUE, channel $ZAVI_REDIS_RESULT_CHANNEL"
echo "run: health and metrics on http://$ZAVI_ADMIN_ADDRESS/metrics (worker: http://$ZAVI_WORKER_ADMIN_ADDRESS/metrics)"
echo "run: open http://localhost:8080/ (Ctrl-C stops everything)"

# Whichever program ends first ends the run.
set +e
wait -n "${pids[@]}"
status=$?
set -e
echo "run: a process ended (status $status); stopping the rest" >&2
exit "$status"
