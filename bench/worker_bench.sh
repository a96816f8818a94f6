#!/usr/bin/env bash
# zavi-worker's speed and memory, in one run:
#  - throughput on 12-megapixel JPEGs (4000x3000, about 4 MB, generated with
#    vips), at 1 job and at N jobs, against the anchor of vipsthumbnail doing
#    the same work (fit within 2048, strip, re-encode) one file after another;
#  - peak resident memory with 15 simultaneous 10000x10000 progressive JPEGs
#    (a few hundred kilobytes each, about 300 MB of DCT coefficients each to
#    decode) under the default memory budget (ZAVI_WORKER_MAX_MEMORY, 1 GiB),
#    and the resident memory once they are done.
#
#   bench/worker_bench.sh [JOBS] [IMAGES]     defaults: nproc, 8 x JOBS (at least 40)
#
# Uses build/worker/zavi-worker (built if missing; BUILD_DIR to choose
# another folder) and a private redis-server on a free loopback port. Times
# run from pushing the tasks to the last "done" line in the worker's log.
# Environment variables of the worker (ZAVI_WORKER_MAX_MEMORY, VIPS_CONCURRENCY)
# pass through.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-$(nproc)}
images=${2:-$(( 8 * jobs > 40 ? 8 * jobs : 40 ))}
huge=15
build_dir=${BUILD_DIR:-build}
worker=$build_dir/worker/zavi-worker
if [ ! -x "$worker" ]; then
  [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target zavi-worker >/dev/null
fi

work=$(mktemp -d /tmp/zavi-worker-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$(( 20000 + RANDOM % 20000 ))
while port_in_use "$port"; do port=$((port + 1)); done
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  --daemonize no --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && break; sleep 0.05; done

# A photo-like picture: smooth Perlin structure plus sensor-like noise.
echo "making the 4000x3000 test JPEG..."
v=$work/v
mkdir -p "$v" "$work/source" "$work/target" "$work/anchor"
vips perlin "$v/p.v" 4000 3000 --cell-size 256
vips gaussnoise "$v/g.v" 4000 3000 --sigma 12 --mean 0
vips xyz "$v/xy.v" 4000 3000
vips extract_band "$v/xy.v" "$v/x.v" 0
vips linear "$v/p.v" "$v/p2.v" 60 128
vips add "$v/p2.v" "$v/g.v" "$v/pg.v"
vips linear "$v/x.v" "$v/xs.v" 0.02 0
vips bandjoin "$v/pg.v $v/xs.v $v/p2.v" "$v/rgb.v"
vips linear "$v/rgb.v" "$v/rgb8.v" "1 1 1" "0 60 0" --uchar
vips jpegsave "$v/rgb8.v" "$work/photo.jpg" --Q 90
rm -rf "$v"
echo "photo: $(vipsheader "$work/photo.jpg"), $(stat -c %s "$work/photo.jpg") bytes"

echo "making the 10000x10000 progressive JPEG..."
mkdir -p "$v"
vips xyz "$v/xy.v" 10000 10000
vips extract_band "$v/xy.v" "$v/x.v" 0
vips linear "$v/x.v" "$v/x8.v" 0.02 30 --uchar
vips bandjoin "$v/x8.v $v/x8.v $v/x8.v" "$v/rgb.v"
vips jpegsave "$v/rgb.v" "$work/huge.jpg" --Q 85 --interlace
rm -rf "$v"
echo "huge: $(vipsheader "$work/huge.jpg"), $(stat -c %s "$work/huge.jpg") bytes"

now() { date +%s.%N; }

# Runs the worker with $1 jobs over $3 copies of $2; prints images per
# second and appends the worker's memory to $work/memory.
run_worker() {
  local n=$1 picture=$2 count=$3 log=$work/worker-$1-$(basename "$2").log ids=() i
  rm -f "$work/target"/* "$work/source"/*
  for i in $(seq "$count"); do
    ids+=("$(printf 'b%05d' "$i")")
    ln -f "$picture" "$work/source/${ids[-1]}"
  done
  ZAVI_REDIS_ADDRESS=127.0.0.1:$port ZAVI_REDIS_IMAGE_QUEUE=bench ZAVI_REDIS_RESULT_CHANNEL=bench \
    ZAVI_SOURCE_FOLDER=$work/source ZAVI_TARGET_FOLDER=$work/target ZAVI_WORKER_NAME=bench \
    ZAVI_WORKER_JOBS=$n "$worker" 2>"$log" &
  local pid=$!
  until grep -q "ready: waiting for tasks" "$log"; do sleep 0.01; done
  local messages=()
  for id in "${ids[@]}"; do messages+=("{\"id\":\"$id\",\"mime_type\":\"image/jpeg\"}"); done
  local start
  start=$(now)
  redis-cli -p "$port" rpush queue:bench "${messages[@]}" >/dev/null
  until [ "$(grep -c ' done in ' "$log")" -ge "$count" ]; do
    grep -q ' failed in ' "$log" && { echo "worker failed:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.01
  done
  local end
  end=$(now)
  sleep 2
  awk -v n="$n" -v what="$(basename "$picture")" \
    '/VmHWM/ { peak = $2 } /VmRSS/ { rss = $2 }
     END { printf "%s, %d jobs: peak RSS %d MiB, %d MiB resident 2 s after\n", what, n, peak / 1024, rss / 1024 }' \
    "/proc/$pid/status" >>"$work/memory"
  kill -TERM "$pid"; wait "$pid" || true
  echo "$count $start $end" | awk '{ printf "%.2f", $1 / ($3 - $2) }'
}

run_anchor() {
  local start end i
  start=$(now)
  for i in $(seq "$images"); do
    vipsthumbnail "$work/photo.jpg" --size 2048x2048 -o "$work/anchor/a$i.jpg[Q=85,strip,optimize_coding]"
  done
  end=$(now)
  echo "$images $start $end" | awk '{ printf "%.2f", $1 / ($3 - $2) }'
}

anchor=$(run_anchor)
one=$(run_worker 1 "$work/photo.jpg" "$images")
many=$(run_worker "$jobs" "$work/photo.jpg" "$images")
hugeRate=$(run_worker "$huge" "$work/huge.jpg" "$huge")
echo
echo "images: $images per run, output within 2048x2048, $(nproc) processors"
printf "%-36s %8s images/s\n" "vipsthumbnail, one after another" "$anchor"
printf "%-36s %8s images/s   (%.2fx the anchor)\n" "zavi-worker, 1 job" "$one" "$(echo "$one $anchor" | awk '{print $1/$2}')"
printf "%-36s %8s images/s   (%.2fx the anchor, %.2fx 1 job)\n" "zavi-worker, $jobs jobs" "$many" \
  "$(echo "$many $anchor" | awk '{print $1/$2}')" "$(echo "$many $one" | awk '{print $1/$2}')"
printf "%-36s %8s images/s   (%d at once, 10000x10000 progressive)\n" "zavi-worker, $huge jobs" "$hugeRate" "$huge"
sed 's/^/zavi-worker, /' "$work/memory"
