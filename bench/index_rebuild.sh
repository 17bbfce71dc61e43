#!/bin/sh
# The file index's rebuild against the standard tool doing the same work at
# the same width, on two generated trees of small files:
#   varied  100 000 files: half text and documents, a quarter JPEG/PNG (some
#           with EXIF), a quarter other files;
#   types   30 000 files of 200-2000 bytes in 30 folders of 10 sub-folders,
#           a sixth each of .txt, .csv, .pdf, .png, .jpg and .json, each with
#           its type's leading bytes.
# Each tree is indexed by `rebuild_index` as one enabled rule; the peer is
# `find … | xargs -0 -P$(nproc) -n 2000 file --mime-type -b` with the same
# checks left out as the index leaves out (text, encoding, JSON, CSV: the
# index tells those apart by extension). Each side's whole time is counted,
# the index's process start and database writes included, as the peer's
# `find` and process starts are. The database already holds the tree's index
# (one untimed rebuild fills it), so every timed rebuild also empties the old
# rows first, as a user's rebuild does. The sides run alternately, RUNS times
# each (default 5), on a warm page cache. A shared machine's load moves
# between runs, so the ratio is the median of the runs' own ratios (each
# index run against the peer run right after it), not of the medians.
# Prints, for each tree, each run, `index <n> files/s`, `peer <n> files/s`
# (medians), and last `ratio <index time/peer time>`.
#
#   bench/index_rebuild.sh [--tree varied|types] [--files N] [--runs R]
# (default: both trees, at their own sizes). BUILD_DIR chooses the build
# folder (default: build-bench beside this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
trees="varied types"
files=
runs=5
while [ $# -ge 2 ]; do
  case $1 in
    --tree) trees=$2 ;;
    --files) files=$2 ;;
    --runs) runs=$2 ;;
    *) echo "usage: $0 [--tree varied|types] [--files N] [--runs R]" >&2; exit 2 ;;
  esac
  shift 2
done
if [ $# -ne 0 ]; then
  echo "usage: $0 [--tree varied|types] [--files N] [--runs R]" >&2
  exit 2
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target index_rebuild >/dev/null
bin="$build/bench/index_rebuild"
width=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# The median of one column of the times (4: the run's ratio), with its
# spread (min, max).
median() {
  sort -g -k"$1" "$work/times" | awk -v k="$1" '{ v[NR] = $k } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}

# One rebuild of the tree's index; fails unless it holds every file.
rebuild() {  # count
  VELTRIMAK_LOG=warn "$bin" run "$work/index.db" "$work/tree" >"$work/index.out"
  indexed=$(sed -n 's/^files \([0-9]*\) .*/\1/p' "$work/index.out")
  if [ "$indexed" != "$1" ]; then
    echo "index_rebuild: the index holds ${indexed:-no} files of $1" >&2
    exit 1
  fi
}

measure() {  # tree, count
  rm -rf "$work/tree" "$work/index.db" "$work/index.db-wal" "$work/index.db-shm" "$work/times"
  case $1 in
    varied) "$bin" generate "$work/tree" "$2" ;;
    types) "$bin" generate-types "$work/tree" "$2" ;;
    *) echo "index_rebuild: no tree '$1' (varied, types)" >&2; exit 2 ;;
  esac
  echo "tree $1: $2 files"
  find "$work/tree" -type f -print0 | xargs -0 cat >/dev/null
  rebuild "$2"
  run=1
  while [ "$run" -le "$runs" ]; do
    a=$(now)
    rebuild "$2"
    b=$(now)
    find "$work/tree" -type f -print0 |
      xargs -0 -P"$width" -n 2000 file --mime-type -b -e text -e encoding -e json -e csv >/dev/null
    c=$(now)
    awk -v r="$run" -v a="$a" -v b="$b" -v c="$c" \
      'BEGIN { printf "run %d: index %.2f s, peer %.2f s, ratio %.2f\n", r, b - a, c - b, (b - a) / (c - b) }'
    awk -v r="$run" -v a="$a" -v b="$b" -v c="$c" \
      'BEGIN { print r, b - a, c - b, (b - a) / (c - b) }' >>"$work/times"
    run=$((run + 1))
  done
  read -r index_m index_lo index_hi <<EOF_
$(median 2)
EOF_
  read -r peer_m peer_lo peer_hi <<EOF_
$(median 3)
EOF_
  read -r ratio_m ratio_lo ratio_hi <<EOF_
$(median 4)
EOF_
  awk -v n="$2" -v w="$width" -v t="$index_m" -v tl="$index_lo" -v th="$index_hi" \
    -v p="$peer_m" -v pl="$peer_lo" -v ph="$peer_hi" \
    -v q="$ratio_m" -v ql="$ratio_lo" -v qh="$ratio_hi" 'BEGIN {
    printf "index %.0f files/s (median %.2f s, %.2f-%.2f)\n", n / t, t, tl, th
    printf "peer %.0f files/s (median %.2f s, %.2f-%.2f; %d processes at a time)\n", n / p, p, pl, ph, w
    printf "ratio %.2f (runs %.2f-%.2f)\n", q, ql, qh
  }'
}

for tree in $trees; do
  case $tree in
    varied) count=${files:-100000} ;;
    *) count=${files:-30000} ;;
  esac
  measure "$tree" "$count"
done
