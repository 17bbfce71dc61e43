#!/bin/sh
# The sync engine's own cost: 1000 small files sent as one `Changed` event
# each straight to the orchestrator (no watcher, so no debounce), uploaded to
# a local remote, timed from the first event to the last `completed` row;
# then the same 1000 `rclone copyto` runs made directly with the same
# parallelism. The last line is `ratio <engine/direct>`.
#
#   bench/sync_burst.sh [--files N] [--workers W]
# BUILD_DIR chooses the build folder (default: build-bench beside this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target sync_burst >/dev/null
exec "$build/bench/sync_burst" "$@"
