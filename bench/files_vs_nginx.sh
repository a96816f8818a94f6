#!/usr/bin/env bash
# The file route against nginx serving the same folder, in the same run:
# request rate for a 1 KiB file with 64 and 512 connections, throughput for a
# 10 MiB file with 64 connections, each with the server's CPU time so the
# work per CPU-second compares too (wrk shares the machine and may be the
# limit on rate; CPU per request is then the fairer figure).
#
#   bench/files_vs_nginx.sh [BUILD_DIR]        default: build
#   DURATION=10 WRK_THREADS=4 bench/files_vs_nginx.sh build
#
# zavi always listens on :8080 (it must be free); nginx gets 127.0.0.1:8081.
# Both run one worker per processor.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zavi=$(realpath "$build/zavi")
duration=${DURATION:-10}
threads=${WRK_THREADS:-4}
workers=$(nproc)
tick=$(getconf CLK_TCK)

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "files_vs_nginx: $tool is not installed" >&2; exit 1; }
done
[ -x "$zavi" ] || { echo "files_vs_nginx: no zavi binary at $build/zavi (build it first)" >&2; exit 1; }
if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/; then
  echo "files_vs_nginx: :8080 is taken; stop whatever listens there" >&2
  exit 1
fi

tmp=$(mktemp -d)
zavi_pid= nginx_pid=
cleanup() {
  [ -n "$zavi_pid" ] && kill "$zavi_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# nginx's workers drop root; they must be able to read the folder.
chmod 755 "$tmp"
mkdir -p "$tmp/static" "$tmp/nginx"
head -c 1024 /dev/urandom >"$tmp/static/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$tmp/static/10m.bin"
chmod -R a+rX "$tmp/static"

cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 8192; multi_accept on; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300;
  keepalive_requests 100000000;
  types { application/octet-stream bin; }
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:8081 reuseport backlog=4096;
    root $tmp/static;
  }
}
CONF

(cd "$tmp" && exec "$zavi" >/dev/null 2>"$tmp/zavi.err") &
zavi_pid=$!
nginx -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin && curl -sf -o /dev/null http://127.0.0.1:8081/1k.bin && break
  sleep 0.1
done
curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin || { echo "zavi did not start:"; cat "$tmp/zavi.err"; exit 1; }
curl -sf -o /dev/null http://127.0.0.1:8081/1k.bin || { echo "nginx did not start:"; cat "$tmp/nginx/error.log"; exit 1; }

# CPU ticks (user + system) of a process and its children; fields 14 and 15
# of /proc/PID/stat, counted after the parenthesised command name.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    local rest
    rest=$(sed 's/^.*) //' "/proc/$pid/stat")
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# run URL CONNECTIONS PID -> "requests_per_second cpu_seconds"
run() {
  local url=$1 conns=$2 pid=$3 before after out rps
  wrk -t "$threads" -c "$conns" -d 2 "$url" >/dev/null  # warm-up: caches, connection setup
  before=$(cpu_ticks "$pid")
  out=$(wrk -t "$threads" -c "$conns" -d "$duration" "$url")
  after=$(cpu_ticks "$pid")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "files_vs_nginx: errors answering $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  awk -v r="$rps" -v t="$((after - before))" -v hz="$tick" 'BEGIN { printf "%s %.2f\n", r, t / hz }'
}

printf "files_vs_nginx: %s s per run, wrk -t%s, %s workers each, %s\n" "$duration" "$threads" "$workers" "$(date -u +%FT%TZ)"
printf "%-22s %-6s %14s %10s %14s\n" "case" "server" "rate" "cpu s" "per cpu-s"
report() {
  local name=$1 file=$2 conns=$3 unit=$4 scale=$5
  read -r zr zc < <(run "http://127.0.0.1:8080/$file" "$conns" "$zavi_pid")
  read -r nr nc < <(run "http://127.0.0.1:8081/$file" "$conns" "$nginx_pid")
  awk -v name="$name" -v zr="$zr" -v zc="$zc" -v nr="$nr" -v nc="$nc" -v unit="$unit" -v s="$scale" -v d="$duration" 'BEGIN {
    zv = zr * s; nv = nr * s
    zp = zc > 0 ? zr * d / zc : 0; np = nc > 0 ? nr * d / nc : 0
    printf "%-22s %-6s %11.0f %-2s %10.2f %11.0f rq\n", name, "zavi", zv, unit, zc, zp
    printf "%-22s %-6s %11.0f %-2s %10.2f %11.0f rq\n", "", "nginx", nv, unit, nc, np
    printf "%-22s %-6s %14.2f %10s %14.2f\n", "", "ratio", nv > 0 ? zv / nv : 0, "", np > 0 ? zp / np : 0
  }'
}
report "1 KiB, 64 conns" 1k.bin 64 "/s" 1
report "1 KiB, 512 conns" 1k.bin 512 "/s" 1
report "10 MiB, 64 conns" 10m.bin 64 "MB" 10.48576
echo "(rate: requests/s, or MB/s of payload for 10 MiB; per cpu-s: requests per CPU-second of the server; ratio: zavi / nginx)"
