#!/usr/bin/env bash
# The front door beside nginx, in one run on one machine:
#   1. request rate for a small answer (the 404 of a file that does not
#      exist) under wrk with 64 connections, with the server's CPU time, so
#      requests per server CPU-second compare too. zavi's only 404 comes
#      from its file route, which looks the file up; so nginx is measured
#      twice: "nginx-fs" looks the same path up in the same folder (the same
#      work), "nginx" answers with a fixed "return 404" (no file system);
#   2. resident memory per idle keep-alive connection with 10,000 of them
#      open (each has made one request), while another client's requests
#      are still answered.
#
#   bench/http_bench.sh            (env: ZAVI_IDLE_CONNECTIONS=10000 ZAVI_WRK_SECONDS=10)
#
# zavi listens on :8080 (nothing else may hold it), nginx on 127.0.0.1:8081
# ("return 404") and 127.0.0.1:8082 (the static folder, file lookup).
# Both get the same processors; wrk runs on processors of its own where
# there are enough. Targets: at most 4 KiB per idle connection, at least
# nginx's rate and requests per CPU-second.
set -euo pipefail
cd "$(dirname "$0")/.."

idle=${ZAVI_IDLE_CONNECTIONS:-10000}
seconds=${ZAVI_WRK_SECONDS:-10}
path=${ZAVI_BENCH_PATH:-/no-such-file}
build=${ZAVI_BENCH_BUILD:-build-bench}

# Each side holds one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle + 1000)) ]; then
  echo "the descriptor limit $(ulimit -n) is too low for $idle connections" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVI_BUILD_TESTS=OFF -DZAVI_BUILD_WORKER=OFF >/dev/null
cmake --build "$build" --target zavi http_idle_connections >/dev/null

cpus=$(nproc)
if [ "$cpus" -ge 8 ]; then
  server_cpus="0-$((cpus - 5))"
  client_cpus="$((cpus - 4))-$((cpus - 1))"
  server_count=$((cpus - 4))
  pin_server=(taskset -c "$server_cpus")
  pin_client=(taskset -c "$client_cpus")
else
  server_count=$cpus
  pin_server=()
  pin_client=()
fi

work=$(mktemp -d)
cleanup() {
  [ -n "${zavi_pid:-}" ] && kill "$zavi_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "${idle_pid:-}" ] && kill "$idle_pid" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/nginx.conf" <<EOF
worker_processes $server_count;
worker_rlimit_nofile $(ulimit -n);
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections $((idle + 2000)); }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_timeout 3600s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:8081 backlog=4096;
    location / {
      default_type "text/plain; charset=utf-8";
      return 404 "404 page not found\n";
    }
  }
  server {
    listen 127.0.0.1:8082 backlog=4096;
    root $PWD/static;
    log_not_found off;
  }
}
EOF

# Sum of resident KiB over the given processes.
rss_kib() {
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    total=$((total + kib))
  done
  echo "$total"
}

# Sum of user + system clock ticks over the given processes.
cpu_ticks() {
  local total=0 pid ticks
  for pid in "$@"; do
    ticks=$(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')
    total=$((total + ticks))
  done
  echo "$total"
}

wait_for_port() {
  local i
  for i in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# measure NAME PORT IDLE PID...: prints one result line; the idle
# connections are measured only when IDLE is "idle".
measure() {
  local name=$1 port=$2 with_idle=$3
  shift 3
  local pids=("$@") tick
  tick=$(getconf CLK_TCK)

  # Rate under wrk, with the server's CPU time.
  local before after out requests rate cpu per_cpu
  "${pin_client[@]}" wrk -t4 -c64 -d1s "http://127.0.0.1:$port$path" >/dev/null  # warm-up
  before=$(cpu_ticks "${pids[@]}")
  out=$("${pin_client[@]}" wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "${pids[@]}")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  rate=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  cpu=$(awk -v t=$((after - before)) -v hz="$tick" 'BEGIN {printf "%.2f", t / hz}')
  per_cpu=$(awk -v r="$requests" -v c="$cpu" 'BEGIN {printf "%.0f", (c > 0 ? r / c : 0)}')

  if [ "$with_idle" != idle ]; then
    printf "%-8s %12s %10s %14s %12s %16s %10s\n" "$name" "$rate" "$cpu" "$per_cpu" - - -
    return
  fi
  # Memory per idle keep-alive connection.
  local rss0 rss1 answered
  rss0=$(rss_kib "${pids[@]}")
  mkfifo "$work/hold.$name"
  "$build/bench/http_idle_connections" "$port" "$idle" <"$work/hold.$name" >"$work/idle.$name" &
  idle_pid=$!
  exec 9>"$work/hold.$name"
  local i
  for i in $(seq 1 600); do
    grep -q ready "$work/idle.$name" 2>/dev/null && break
    kill -0 "$idle_pid" 2>/dev/null || { echo "idle client failed" >&2; exit 1; }
    sleep 0.1
  done
  grep -q ready "$work/idle.$name" || { echo "idle connections not ready" >&2; exit 1; }
  # Another client is still served while they sit idle.
  answered=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/other")
  rss1=$(rss_kib "${pids[@]}")
  exec 9>&-
  wait "$idle_pid" || true
  idle_pid=
  local per_conn
  per_conn=$(awk -v a="$rss0" -v b="$rss1" -v n="$idle" 'BEGIN {printf "%.0f", (b - a) * 1024 / n}')
  printf "%-8s %12s %10s %14s %12s %16s %10s\n" "$name" "$rate" "$cpu" "$per_cpu" "$((rss1 - rss0))" "$per_conn" "$answered"
}

echo "wrk: 64 connections to $path, ${seconds}s, 4 threads on cpus ${client_cpus:-all}; servers on cpus ${server_cpus:-all} ($server_count loops/workers)"
echo "idle: $idle keep-alive connections, each after one answered request"
printf "%-8s %12s %10s %14s %12s %16s %10s\n" server "requests/s" "cpu s" "requests/cpu-s" "idle KiB" "bytes/idle conn" "other req"

"${pin_server[@]}" "$build/zavi" 2>"$work/zavi.err" &
zavi_pid=$!
wait_for_port 8080
# Something else answering on :8080 would be measured instead.
kill -0 "$zavi_pid" 2>/dev/null || { echo "zavi did not start: $(cat "$work/zavi.err")" >&2; exit 1; }
measure zavi 8080 idle "$zavi_pid"
kill "$zavi_pid"
wait "$zavi_pid" 2>/dev/null || true
zavi_pid=

"${pin_server[@]}" nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
wait_for_port 8081
master=$(cat "$work/nginx.pid")
mapfile -t workers < <(pgrep -P "$master")
measure nginx 8081 idle "$master" "${workers[@]}"
measure nginx-fs 8082 - "$master" "${workers[@]}"
