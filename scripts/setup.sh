#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing) and builds it.
#
#   scripts/setup.sh [BUILD_DIR] [BUILD_TYPE] [CMAKE_ARGS...]   default: build Release
#
# Packages are installed with apt-get when this runs as root; otherwise the
# missing ones are listed and the script stops.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
build_type=${2:-Release}
shift $(( $# < 2 ? $# : 2 ))

# libasan8, libubsan1 and libtsan2 are the sanitizer run-times of GCC 12
# (g++ brings them, named here because scripts/test.sh needs them).
packages=(
  g++ libasan8 libubsan1 libtsan2 cmake ninja-build pkg-config
  libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-tools curl
  clang libclang-rt-14-dev
  libvips-dev libvips-tools libimage-exiftool-perl
  # HEIC (HEVC, libde265) and AVIF (dav1d) decoding for the worker's HEIF
  # loader (Debian 12's libheif1 has its decoders built in; later releases
  # split them into libheif-plugin-* packages); ImageMagick decodes the
  # worker tests' images independently of libvips.
  libheif1 libde265-0 libdav1d6 imagemagick
  # The benchmarks' peers (bench/files_vs_peers.sh) and profilers.
  wrk nginx-light h2o linux-perf valgrind strace
)
# Tools of tests that skip themselves with a message without them:
# promtool (Debian's prometheus) checks the metrics text, systemd-analyze
# the units.
check_tools=(prometheus systemd)
# What the browser test needs; it skips itself with a message without them.
# Node.js may come from outside Debian (with its own npm), so these are
# looked for as commands, and only the missing ones are installed.
optional_packages=()
command -v chromium >/dev/null 2>&1 || optional_packages+=(chromium)
command -v node >/dev/null 2>&1 || optional_packages+=(nodejs)
command -v npm >/dev/null 2>&1 || optional_packages+=(npm)

missing_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

install_packages() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing Debian packages: $missing (run as root, or install them)" >&2
    return 1
  fi
  echo "setup: installing $missing"
  if [ ! -f /tmp/.zavi-apt-updated ]; then
    apt-get update -qq && touch /tmp/.zavi-apt-updated
  fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

install_packages "${packages[@]}"
install_packages "${check_tools[@]}" || echo "setup: prometheus or systemd missing; the metrics format or unit checks will be skipped" >&2
[ ${#optional_packages[@]} -eq 0 ] || install_packages "${optional_packages[@]}" || echo "setup: optional packages missing; the browser test will be skipped" >&2

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
cmake --build "$build_dir"
