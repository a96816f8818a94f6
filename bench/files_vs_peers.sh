#!/usr/bin/env bash
# The file route beside nginx and h2o, the usual event-driven static servers,
# in one run on one machine, each serving the same folder with its usual
# production settings (one worker per processor it is given, sendfile,
# tcp_nopush, keep-alive, no access log):
#   - a 1 KiB file with 64 and with 512 connections: requests/s and requests
#     per server CPU-second (user + system time of the server's processes
#     from /proc/PID/stat, over the measured interval);
#   - a 10 MiB file with 64 connections: MiB/s, CPU seconds and requests per
#     CPU-second; and the same with 64 different 10 MiB files, each request
#     for one at random (case 10mx64): with one file, all of it stays in
#     the processor caches of wrk, which copies every byte, and how the
#     server's sends fall in time moves wrk's cost; 64 files are read from
#     memory like a busy server's;
#   - optional case 1kclose: the 1 KiB file with 64 connections, each
#     closed after one request ("Connection: close"), as a load tool without
#     keep-alive asks;
#   - optional case 1k64head: the 1 KiB file with 64 connections and the
#     head a browser sends for an image (Firefox's, about 430 bytes), where
#     the others send wrk's own 40 bytes;
#   - resident memory per idle keep-alive connection with 10,000 open (each
#     after one answered request), and the 1 KiB rate measured while they
#     stay open;
#   - start-up: from the start of the process to its first answer, and the
#     first request's own time beside a second one's at once and a third's
#     after 50 ms idle (what any request pays once the machine is quiet).
# All of it once with the servers on 7 processors and once on 2, wrk on
# processors of its own; each timed case is the median of ROUNDS rounds in
# which the servers take turns in a rotating order, so a busy moment of the
# shared machine does not fall on one server only. The ratio column is
# zavi / the best of the other two (for memory and times: / the lowest).
#
#   bench/files_vs_peers.sh [BUILD_DIR]          default: build-bench
#   DURATION=10 ROUNDS=3 IDLE=10000 CASES="1k64 1k512 10m64 10mx64 idle start" \
#     SETS="8-14/0-7 0-1/2-7" ZAVI_BINARY=other/zavi bench/files_vs_peers.sh
#   SYSCALLS=1 ...   also counts system calls per request in the 1k64 case
#                    (perf tracepoints), per server.
#   ZAVI_BEFORE=old/zavi ...   measures another zavi binary in the same run,
#                    as the column "before" with a ratio zavi / before (the
#                    two take turns on :8080, each started afresh when its
#                    turn comes).
#
# SETS lists SERVER_CPUS/WRK_CPUS pairs; the default puts the 7-processor
# servers on the last 7 processors and the 2-processor ones on the first 2.
# The script runs itself inside a private network namespace (unshare -n),
# so its ports (zavi :8080, nginx :8081, h2o :8082) never meet anything
# else on the machine. BUILD_DIR is built first (Release) unless
# ZAVI_BINARY names a binary to measure.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

if [ -z "${ZAVI_BENCH_NETNS:-}" ]; then
  export ZAVI_BENCH_NETNS=1
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$self" "$@"
fi

build=${1:-build-bench}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
idle=${IDLE:-10000}
cases=${CASES:-1k64 1k512 10m64 10mx64 idle start}
cpus=$(nproc)
if [ -z "${SETS:-}" ]; then
  if [ "$cpus" -ge 14 ]; then
    SETS="$((cpus - 7))-$((cpus - 1))/0-$((cpus - 8)) 0-1/2-$((cpus - 8))"
  else
    SETS="0-$((cpus / 2 - 1))/$((cpus / 2))-$((cpus - 1))"
  fi
fi
tick=$(getconf CLK_TCK)

for tool in wrk nginx h2o curl; do
  command -v "$tool" >/dev/null || { echo "files_vs_peers: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ -z "${ZAVI_BINARY:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVI_BUILD_TESTS=OFF -DZAVI_BUILD_WORKER=OFF >/dev/null
  cmake --build "$build" --target zavi http_idle_connections http_first_answer >/dev/null
fi
zavi=$(realpath "${ZAVI_BINARY:-$build/zavi}")
idle_tool=$(realpath "$build/bench/http_idle_connections")
first_tool=$(realpath "$build/bench/http_first_answer")
for f in "$zavi" "$idle_tool" "$first_tool"; do
  [ -x "$f" ] || { echo "files_vs_peers: $f is missing (build $build first)" >&2; exit 1; }
done

# Every side holds one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle + 2000)) ]; then
  echo "files_vs_peers: the descriptor limit $(ulimit -n) is too low for $idle connections" >&2
  exit 1
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# nginx's and h2o's workers drop root; they must be able to read the folder.
chmod 755 "$tmp"
mkdir -p "$tmp/static" "$tmp/nginx" "$tmp/h2o"
chmod 777 "$tmp/h2o"  # h2o writes its pid file after dropping root
head -c 1024 /dev/urandom >"$tmp/static/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$tmp/static/10m.bin"
if [[ " $cases " == *" 10mx64 "* ]]; then
  for i in $(seq 0 63); do head -c $((10 * 1024 * 1024)) /dev/urandom >"$tmp/static/10m-$i.bin"; done
  # Each wrk thread its own sequence of files.
  cat >"$tmp/random_file.lua" <<'LUA'
local count = 0
function setup(thread)
  count = count + 1
  thread:set("seed", count)
end
function init()
  math.randomseed(seed)
end
function request()
  return wrk.format("GET", "/10m-" .. math.random(0, 63) .. ".bin")
end
LUA
fi
chmod -R a+rX "$tmp/static"

declare -A port=([zavi]=8080 [before]=8080 [nginx]=8081 [h2o]=8082)
servers=(zavi nginx h2o)
before_binary=
if [ -n "${ZAVI_BEFORE:-}" ]; then
  before_binary=$(realpath "$ZAVI_BEFORE")
  [ -x "$before_binary" ] || { echo "files_vs_peers: no binary at $ZAVI_BEFORE" >&2; exit 1; }
  servers=(zavi before nginx h2o)
fi

write_configs() {
  local workers=$1
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections $((idle + 4000)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 3600s;
  keepalive_requests 100000000;
  types { application/octet-stream bin; }
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:${port[nginx]} backlog=4096;
    root $tmp/static;
  }
}
CONF
  cat >"$tmp/h2o/h2o.conf" <<CONF
user: nobody
num-threads: $workers
max-connections: $((idle + 4000))
http1-request-timeout: 3600
pid-file: $tmp/h2o/h2o.pid
error-log: $tmp/h2o/error.log
listen:
  host: 127.0.0.1
  port: ${port[h2o]}
hosts:
  default:
    paths:
      /:
        file.dir: $tmp/static
CONF
}

# The command line of each server; zavi serves static/ of its working
# directory, the others are told the folder.
server_command() {
  case $1 in
    zavi) echo "$zavi" ;;
    before) echo "$before_binary" ;;
    nginx) echo "nginx -e $tmp/nginx/error.log -c $tmp/nginx/nginx.conf" ;;
    h2o) echo "h2o -c $tmp/h2o/h2o.conf" ;;
  esac
}

declare -A pid
occupant=
# start_server SERVER: starts it on the current server processors and waits
# until it answers.
start_server() {
  local s=$1 i
  # shellcheck disable=SC2046
  (cd "$tmp" && exec taskset -c "$server_cpus" $(server_command "$s") >/dev/null 2>"$tmp/$s.err") &
  pid[$s]=$!
  pids+=("${pid[$s]}")
  for i in $(seq 1 100); do
    curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:${port[$s]}/1k.bin" && break
    sleep 0.1
  done
  curl -sf -o /dev/null "http://127.0.0.1:${port[$s]}/1k.bin" || { echo "$s did not start:"; cat "$tmp/$s.err" "$tmp/$s/error.log" 2>/dev/null; exit 1; }
}

start_servers() {
  start_server zavi
  occupant=zavi
  start_server nginx
  start_server h2o
}

# use_server SERVER: the two zavi binaries share :8080; the one whose turn
# it is replaces the other.
use_server() {
  local s=$1
  case $s in zavi | before) ;; *) return 0 ;; esac
  [ "$occupant" = "$s" ] && return 0
  kill "${pid[$occupant]}" 2>/dev/null || true
  wait "${pid[$occupant]}" 2>/dev/null || true
  start_server "$s"
  occupant=$s
}

stop_servers() {
  local s
  for s in "$occupant" nginx h2o; do kill "${pid[$s]}" 2>/dev/null || true; done
  for s in "$occupant" nginx h2o; do wait "${pid[$s]}" 2>/dev/null || true; done
  pids=()
}

# The server's processes: the one started and its children (nginx's workers).
server_pids() { echo "$1" $(pgrep -P "$1" || true); }

# CPU ticks (user + system) of a server: fields 14 and 15 of /proc/PID/stat,
# counted after the parenthesised command name.
cpu_ticks() {
  local total=0 p rest
  for p in $(server_pids "$1"); do
    [ -r "/proc/$p/stat" ] || continue
    rest=$(sed 's/^.*) //' "/proc/$p/stat")
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

rss_kib() {
  local total=0 p kib
  for p in $(server_pids "$1"); do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + kib))
  done
  echo "$total"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The header lines of a browser's request for an image, after Host.
browser_head=(
  -H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0"
  -H "Accept: image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5"
  -H "Accept-Language: en-US,en;q=0.5"
  -H "Accept-Encoding: gzip, deflate, br, zstd"
  -H "Connection: keep-alive"
  -H "Referer: http://127.0.0.1/"
  -H "Sec-Fetch-Dest: image"
  -H "Sec-Fetch-Mode: no-cors"
  -H "Sec-Fetch-Site: same-origin"
  -H "Priority: u=5, i"
)

# wrk_run SERVER FILE CONNECTIONS [HEAD] -> "requests_per_second cpu_seconds"
# FILE "random" asks for the 64 files of case 10mx64 at random; HEAD
# "browser" sends browser_head, "close" a connection per request.
# The caller has made SERVER the one running (use_server).
wrk_run() {
  local s=$1 file=$2 conns=$3 url before after out rps extra=()
  url="http://127.0.0.1:${port[$s]}/$file"
  if [ "$file" = random ]; then
    url="http://127.0.0.1:${port[$s]}/"
    extra=(-s "$tmp/random_file.lua")
  fi
  if [ "${4:-}" = browser ]; then extra+=("${browser_head[@]}"); fi
  if [ "${4:-}" = close ]; then extra+=(-H "Connection: close"); fi
  taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$conns" -d 2 --timeout 10s "${extra[@]}" "$url" >/dev/null  # warm-up
  before=$(cpu_ticks "${pid[$s]}")
  out=$(taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$conns" -d "$duration" --timeout 10s "${extra[@]}" "$url")
  after=$(cpu_ticks "${pid[$s]}")
  # A starved server may keep a request past wrk's time-out; only errors count.
  if grep -q "Non-2xx" <<<"$out" ||
     awk '/Socket errors:/ { gsub(",", ""); if ($4 + $6 + $8 > 0) bad = 1 } END { exit !bad }' <<<"$out"; then
    echo "files_vs_peers: errors from $s answering $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  awk -v r="$rps" -v t="$((after - before))" -v hz="$tick" 'BEGIN { printf "%s %.2f\n", r, t / hz }'
}

# System calls per request of the 1 KiB case, by name, for one server.
count_syscalls() {
  local s=$1 url list out requests
  use_server "$s"
  url="http://127.0.0.1:${port[$s]}/1k.bin"
  list=$(server_pids "${pid[$s]}" | tr ' ' ',')
  perf stat -x, -e 'syscalls:sys_enter_*' -p "$list" -o "$tmp/perf.$s" -- sleep "$duration" 2>/dev/null &
  local perf_pid=$!
  sleep 0.5
  out=$(taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c 64 -d "$((duration - 1))" "$url")
  wait "$perf_pid" || true
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -F, -v n="$requests" -v name="$s" '
    $1 ~ /^[0-9]+$/ && $1 > 0 { split($3, e, "sys_enter_"); v[e[2]] = $1 / n; total += $1 / n }
    END {
      line = sprintf("  %-6s %5.2f per request:", name, total)
      for (k in v) if (v[k] >= 0.01) line = line sprintf(" %s %.2f", k, v[k])
      print line
    }' "$tmp/perf.$s"
}

# One printed row: LABEL UNIT LOWER_IS_BETTER VALUE... (one per server, in
# the order of `servers`).
row() {
  local label=$1 unit=$2 lower=$3
  shift 3
  local z=$1 b=- n h
  if [ -n "$before_binary" ]; then b=$2; n=$3; h=$4; else n=$2; h=$3; fi
  awk -v label="$label" -v unit="$unit" -v lower="$lower" -v z="$z" -v b="$b" -v n="$n" -v h="$h" -v withb="$before_binary" 'BEGIN {
    best = lower ? (n < h ? n : h) : (n > h ? n : h)
    line = sprintf("%-24s %-12s %12s", label, unit, z)
    if (withb != "") line = line sprintf(" %12s", b)
    line = line sprintf(" %12s %12s %10.2f", n, h, (best > 0 ? z / best : 0))
    if (withb != "") line = line sprintf(" %12.2f", (b > 0 ? z / b : 0))
    print line
  }'
}

# The values of an associative array for every server, in order.
values_of() {
  local -n of=$1
  local s out=()
  for s in "${servers[@]}"; do out+=("${of[$s]}"); done
  echo "${out[@]}"
}

# Timed cases: ROUNDS rounds, the servers in a rotating order.
timed_case() {
  local label=$1 file=$2 conns=$3 head=${4:-} round i s r c
  declare -A rates cpus_used pers
  for s in "${servers[@]}"; do rates[$s]= cpus_used[$s]= pers[$s]=; done
  for round in $(seq 0 $((rounds - 1))); do
    for i in "${!servers[@]}"; do
      s=${servers[$(((i + round) % ${#servers[@]}))]}
      use_server "$s"  # here, not in the subshell below, which forgets
      read -r r c < <(wrk_run "$s" "$file" "$conns" "$head")
      rates[$s]+="$r "
      cpus_used[$s]+="$c "
      pers[$s]+="$(awk -v r="$r" -v c="$c" -v d="$duration" 'BEGIN { print (c > 0 ? r * d / c : 0) }') "
    done
  done
  declare -A mr mc mp
  for s in "${servers[@]}"; do
    mr[$s]=$(tr ' ' '\n' <<<"${rates[$s]}" | grep . | median)
    mc[$s]=$(tr ' ' '\n' <<<"${cpus_used[$s]}" | grep . | median)
    mp[$s]=$(tr ' ' '\n' <<<"${pers[$s]}" | grep . | median)
  done
  declare -A shown
  for s in "${servers[@]}"; do
    if [ "$file" != 1k.bin ]; then
      shown[$s]=$(awk -v r="${mr[$s]}" 'BEGIN { printf "%.0f", r * 10 }')
    else
      shown[$s]=$(printf %.0f "${mr[$s]}")
    fi
    mp[$s]=$(printf %.0f "${mp[$s]}")
  done
  if [ "$file" != 1k.bin ]; then
    row "$label" "MiB/s" 0 $(values_of shown)
  else
    row "$label" "requests/s" 0 $(values_of shown)
  fi
  row "" "per cpu-s" 0 $(values_of mp)
  row "" "cpu s" 1 $(values_of mc)
}

# Memory per idle keep-alive connection, and the 1 KiB rate while they
# stay open. Each server starts afresh for it, so memory that the timed
# cases left allocated does not hide what the connections take.
idle_case() {
  local s after hold out per rate
  declare -A bytes rates
  stop_servers
  start_servers
  for s in "${servers[@]}"; do
    use_server "$s"
    local rss_before
    rss_before=$(rss_kib "${pid[$s]}")
    hold="$tmp/hold.$s"
    mkfifo "$hold"
    "$idle_tool" "${port[$s]}" "$idle" <"$hold" >"$tmp/idle.$s" &
    local idle_pid=$!
    exec 9>"$hold"
    local i
    for i in $(seq 1 600); do
      grep -q ready "$tmp/idle.$s" 2>/dev/null && break
      kill -0 "$idle_pid" 2>/dev/null || { echo "files_vs_peers: idle connections to $s failed" >&2; exit 1; }
      sleep 0.1
    done
    grep -q ready "$tmp/idle.$s" || { echo "files_vs_peers: idle connections to $s not ready" >&2; exit 1; }
    after=$(rss_kib "${pid[$s]}")
    bytes[$s]=$(awk -v a="$rss_before" -v b="$after" -v n="$idle" 'BEGIN { printf "%.0f", (b - a) * 1024 / n }')
    read -r rate _ < <(wrk_run "$s" 1k.bin 64)
    rates[$s]=$(printf %.0f "$rate")
    exec 9>&-
    wait "$idle_pid" || true
    rm -f "$hold"
  done
  row "idle keep-alive conns" "bytes each" 1 $(values_of bytes)
  row "  1 KiB, 64 conns beside" "requests/s" 0 $(values_of rates)
}

# Start-up to first answer: each server started afresh ROUNDS times (in a
# rotating order), with nothing else running.
start_case() {
  local cpus_=$1 round i s a b c d
  declare -A start first second paused
  for round in $(seq 0 $((rounds - 1))); do
    for i in "${!servers[@]}"; do
      s=${servers[$(((i + round) % ${#servers[@]}))]}
      # shellcheck disable=SC2046
      read -r a b c d < <(cd "$tmp" && taskset -c "$cpus_" "$first_tool" "${port[$s]}" /1k.bin $(server_command "$s") 2>>"$tmp/$s.err")
      start[$s]+="$a " first[$s]+="$b " second[$s]+="$c " paused[$s]+="$d "
    done
  done
  local m s
  for m in start first second paused; do
    declare -n values=$m
    declare -A medians=()
    for s in "${servers[@]}"; do medians[$s]=$(tr ' ' '\n' <<<"${values[$s]}" | grep . | median); done
    case $m in
      start) row "start-up to 1st answer" "us" 1 $(values_of medians) ;;
      first) row "  first request" "us" 1 $(values_of medians) ;;
      second) row "  second request" "us" 1 $(values_of medians) ;;
      paused) row "  third, after 50 ms idle" "us" 1 $(values_of medians) ;;
    esac
    unset -n values
  done
}

echo "files_vs_peers: $(date -u +%FT%TZ), $(basename "$zavi") at $zavi; $rounds rounds of ${duration}s per timed case and server (medians)"
[ -n "$before_binary" ] && echo "  before: $before_binary"
echo "  nginx $(nginx -v 2>&1 | sed 's/.*\///'), h2o $(h2o --version | awk 'NR == 1 {print $3}')"
for set in $SETS; do
  server_cpus=${set%/*}
  wrk_cpus=${set#*/}
  workers=$(taskset -c "$server_cpus" nproc)
  wrk_threads=$(taskset -c "$wrk_cpus" nproc)
  write_configs "$workers"
  echo
  echo "== servers on cpus $server_cpus ($workers loops/workers/threads each), wrk -t$wrk_threads on cpus $wrk_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "$before_binary" ]; then
    printf "%-24s %-12s %12s %12s %12s %12s %10s %12s\n" case "" zavi before nginx h2o "zavi/best" "zavi/before"
  else
    printf "%-24s %-12s %12s %12s %12s %10s\n" case "" zavi nginx h2o "zavi/best"
  fi
  start_servers
  for c in $cases; do
    case $c in
      1k64) timed_case "1 KiB, 64 conns" 1k.bin 64 ;;
      1k512) timed_case "1 KiB, 512 conns" 1k.bin 512 ;;
      1k64head) timed_case "1 KiB, 64 c, browser head" 1k.bin 64 browser ;;
      1kclose) timed_case "1 KiB, 64 c, conn/request" 1k.bin 64 close ;;
      10m64) timed_case "10 MiB, 64 conns" 10m.bin 64 ;;
      10mx64) timed_case "10 MiB x 64 files, 64 c" random 64 ;;
      idle) idle_case ;;
      start) ;;
      *) echo "files_vs_peers: unknown case $c (1k64 1k512 1k64head 1kclose 10m64 10mx64 idle start)" >&2; exit 1 ;;
    esac
  done
  if [ -n "${SYSCALLS:-}" ]; then
    echo "system calls per request, 1 KiB, 64 conns:"
    for s in "${servers[@]}"; do count_syscalls "$s"; done
  fi
  stop_servers
  if [[ " $cases " == *" start "* ]]; then start_case "$server_cpus"; fi
  echo "   (load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo
echo "(per cpu-s: requests per CPU-second of the server's processes; zavi/best: zavi over the best of nginx and h2o,"
echo " the highest rate or the lowest memory, CPU time and latency)"
