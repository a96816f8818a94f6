#!/usr/bin/env bash
# The file route against nginx serving the same folder, in the same run:
# request rate for a 1 KiB file with 64 and 512 connections, throughput for a
# 10 MiB file with 64 connections, each with the server's CPU time so the
# work per CPU-second compares too (wrk shares the machine and may be the
# limit on rate; CPU per request is then the fairer figure).
#
#   bench/files_vs_nginx.sh [BUILD_DIR]        default: build
#   DURATION=10 ROUNDS=3 SERVER_CPUS=0-6 CLIENT_CPUS=7-14 WRK_THREADS=8 \
#     CASES="1k64 1k512 10m64" bench/files_vs_nginx.sh build
#
# zavi always listens on :8080 (it must be free); nginx gets a free port on
# 127.0.0.1.
# Both run one worker per processor they are given.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zavi=$(realpath "$build/zavi")
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
# Servers and load generator get separate processors so that neither steals
# the other's; by default the first half serves and the second half loads.
cpus=$(nproc)
half=$((cpus / 2 > 0 ? cpus / 2 : 1))
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
client_cpus=${CLIENT_CPUS:-$((half < cpus ? half : 0))-$((cpus - 1))}
workers=$(taskset -c "$server_cpus" nproc)
threads=${WRK_THREADS:-$(taskset -c "$client_cpus" nproc)}
tick=$(getconf CLK_TCK)

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "files_vs_nginx: $tool is not installed" >&2; exit 1; }
done
[ -x "$zavi" ] || { echo "files_vs_nginx: no zavi binary at $build/zavi (build it first)" >&2; exit 1; }
if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/; then
  echo "files_vs_nginx: :8080 is taken; stop whatever listens there" >&2
  exit 1
fi

nginx_port=
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 12000))  # below the ephemeral range
  if ! ss -ltn | grep -q ":$candidate "; then nginx_port=$candidate; break; fi
done
[ -n "$nginx_port" ] || { echo "files_vs_nginx: no free port for nginx" >&2; exit 1; }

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
    listen 127.0.0.1:$nginx_port reuseport backlog=4096;
    root $tmp/static;
  }
}
CONF

(cd "$tmp" && exec taskset -c "$server_cpus" "$zavi" >/dev/null 2>"$tmp/zavi.err") &
zavi_pid=$!
taskset -c "$server_cpus" nginx -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin && curl -sf -o /dev/null http://127.0.0.1:$nginx_port/1k.bin && break
  sleep 0.1
done
curl -sf -o /dev/null http://127.0.0.1:8080/1k.bin || { echo "zavi did not start:"; cat "$tmp/zavi.err"; exit 1; }
curl -sf -o /dev/null http://127.0.0.1:$nginx_port/1k.bin || { echo "nginx did not start:"; cat "$tmp/nginx/error.log"; exit 1; }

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
  taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" -d 2 "$url" >/dev/null  # warm-up
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" -d "$duration" "$url")
  after=$(cpu_ticks "$pid")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "files_vs_nginx: errors answering $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  awk -v r="$rps" -v t="$((after - before))" -v hz="$tick" 'BEGIN { printf "%s %.2f\n", r, t / hz }'
}

printf "files_vs_nginx: %s rounds of %s s per case and server (median shown); servers on cpus %s (%s workers each), wrk -t%s on cpus %s; %s\n" \
  "$rounds" "$duration" "$server_cpus" "$workers" "$threads" "$client_cpus" "$(date -u +%FT%TZ)"
printf "%-22s %-6s %14s %10s %14s\n" "case" "server" "rate" "cpu s" "per cpu-s"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The servers take turns, in alternating order, so a busy moment of the
# shared machine does not fall on one of them only.
report() {
  local name=$1 file=$2 conns=$3 unit=$4 scale=$5 round zr zc nr nc
  local zrates=() zcpus=() zper=() nrates=() ncpus=() nper=()
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      read -r zr zc < <(run "http://127.0.0.1:8080/$file" "$conns" "$zavi_pid")
      read -r nr nc < <(run "http://127.0.0.1:$nginx_port/$file" "$conns" "$nginx_pid")
    else
      read -r nr nc < <(run "http://127.0.0.1:$nginx_port/$file" "$conns" "$nginx_pid")
      read -r zr zc < <(run "http://127.0.0.1:8080/$file" "$conns" "$zavi_pid")
    fi
    zrates+=("$zr") zcpus+=("$zc") nrates+=("$nr") ncpus+=("$nc")
    zper+=("$(awk -v r="$zr" -v c="$zc" -v d="$duration" 'BEGIN { print (c > 0 ? r * d / c : 0) }')")
    nper+=("$(awk -v r="$nr" -v c="$nc" -v d="$duration" 'BEGIN { print (c > 0 ? r * d / c : 0) }')")
  done
  zr=$(printf "%s\n" "${zrates[@]}" | median) zc=$(printf "%s\n" "${zcpus[@]}" | median)
  nr=$(printf "%s\n" "${nrates[@]}" | median) nc=$(printf "%s\n" "${ncpus[@]}" | median)
  local zp np
  zp=$(printf "%s\n" "${zper[@]}" | median) np=$(printf "%s\n" "${nper[@]}" | median)
  awk -v name="$name" -v zr="$zr" -v zc="$zc" -v nr="$nr" -v nc="$nc" -v zp="$zp" -v np="$np" \
      -v unit="$unit" -v s="$scale" 'BEGIN {
    zv = zr * s; nv = nr * s
    printf "%-22s %-6s %11.0f %-2s %10.2f %11.0f rq\n", name, "zavi", zv, unit, zc, zp
    printf "%-22s %-6s %11.0f %-2s %10.2f %11.0f rq\n", "", "nginx", nv, unit, nc, np
    rv = nv > 0 ? zv / nv : 0; rp = np > 0 ? zp / np : 0
    printf "%-22s %-6s %14.2f %10s %14.2f\n", "", "ratio", rv, "", rp
  }'
}
for c in ${CASES:-1k64 1k512 10m64}; do
  case $c in
    1k64) report "1 KiB, 64 conns" 1k.bin 64 "/s" 1 ;;
    1k512) report "1 KiB, 512 conns" 1k.bin 512 "/s" 1 ;;
    10m64) report "10 MiB, 64 conns" 10m.bin 64 "MB" 10.48576 ;;
    *) echo "files_vs_nginx: unknown case $c (1k64, 1k512, 10m64)" >&2; exit 1 ;;
  esac
done
echo "(rate: requests/s, or MB/s of payload for 10 MiB; per cpu-s: requests per CPU-second of the server; ratio: zavi / nginx)"
