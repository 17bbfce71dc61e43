#!/bin/sh
# The growth of the advice's reading of rclone's error text with its length
# (bench/error_reading.cpp): each shape at N pieces and at 8 N. Prints each
# shape; the last line is `ratio <the largest time(8 N)/time(N)>`: near 8 is
# linear, near 64 quadratic.
#
#   bench/error_reading.sh [N]      (default 20000)
# BUILD_DIR chooses the build folder (default: build-bench beside this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target error_reading >/dev/null
"$build/bench/error_reading" "${1:-20000}"
