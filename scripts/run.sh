#!/usr/bin/env bash
# Builds in Release and starts the front end on :8080.
#
#   scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build Release
exec build/zavi
