#!/bin/sh
# Latency of one file change through the watcher and the engine to a local
# remote, median of 20, against the floor of the 2000 ms debounce plus one
# direct `rclone copyto`. The last line is `ratio <median/floor>`.
#
#   bench/change_latency.sh [--runs N]
# BUILD_DIR chooses the build folder (default: build-bench beside this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target change_latency >/dev/null
exec "$build/bench/change_latency" "$@"
