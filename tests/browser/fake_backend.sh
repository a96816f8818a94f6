#!/usr/bin/env bash
# A stand-in processing backend for the browser test: takes each task from
# the queue, waits for the test's go-ahead (so the page can be seen while it
# waits), then copies a PNG source to the target folder and publishes
# success, or publishes a failure for anything else.
#
#   fake_backend.sh REDIS_PORT QUEUE_KEY CHANNEL SOURCE_DIR TARGET_DIR GO_KEY
set -euo pipefail
port=$1 queue=$2 channel=$3 source=$4 target=$5 go=$6
cli() { redis-cli -p "$port" --raw "$@"; }

while true; do
  # BLPOP answers the key, then the element.
  task=$(cli BLPOP "$queue" 0 | tail -n 1)
  id=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$task")
  mime=$(sed -n 's/.*"mime_type":"\([^"]*\)".*/\1/p' <<<"$task")
  cli BLPOP "$go" 0 >/dev/null
  if [ "$mime" = "image/png" ]; then
    cp "$source/$id" "$target/$id"
    cli PUBLISH "$channel" "{\"id\":\"$id\",\"success\":true,\"errors\":[]}" >/dev/null
  else
    cli PUBLISH "$channel" "{\"id\":\"$id\",\"success\":false,\"errors\":[\"not a PNG image: $mime\"]}" >/dev/null
  fi
done
