#!/bin/sh
# The file index's rebuild against the bare content-type detection of the
# standard tool: a generated tree of small files (half text and documents, a
# quarter JPEG/PNG, some with EXIF, a quarter other) is indexed by
# `rebuild_index`, database writes included; then the same tree goes through
# `find … | xargs -0 file --mime-type -b`. Both run on a warm page cache.
# Prints `index <n> files/s`; the last line is `ratio <index time/peer time>`.
#
#   bench/index_rebuild.sh [--files N]      (default 100000)
# BUILD_DIR chooses the build folder (default: build-bench beside this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
files=100000
if [ "${1:-}" = "--files" ]; then files=$2; fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target index_rebuild >/dev/null
bin="$build/bench/index_rebuild"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" generate "$work/tree" "$files"
find "$work/tree" -type f -print0 | xargs -0 cat >/dev/null

out=$(VELTRIMAK_LOG=warn "$bin" run "$work/index.db" "$work/tree")
echo "$out" | grep '^index '
index_time=$(echo "$out" | sed -n 's/^seconds //p')

start=$(date +%s.%N)
find "$work/tree" -type f -print0 | xargs -0 file --mime-type -b >/dev/null
end=$(date +%s.%N)

awk -v n="$files" -v a="$start" -v b="$end" -v t="$index_time" 'BEGIN {
  peer = b - a
  printf "peer %.0f files/s\n", n / peer
  printf "ratio %.2f\n", t / peer
}'
