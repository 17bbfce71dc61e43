#!/bin/sh
# Model download against curl: a loopback server serves a 512 MiB file under
# a catalog path; the engine's `download_model` (HOME in a temp folder,
# VELTRIMAK_MODEL_HOST_URL at the server) and `curl -s -o FILE URL; sync FILE`
# fetch it three times each, alternating. The last line is
# `ratio R (ours A MB/s, curl B MB/s), peak RSS N MB`, R = our time / curl's
# of the medians; the peak is the bench program's own.
#
#   bench/model_download.sh
# BUILD_DIR chooses the build folder (default: build-bench beside this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
"$root/cmake/fetch_llama.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target model_download >/dev/null

work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
dir="$work/site/unsloth/Qwen3-1.7B-GGUF/resolve/main"
mkdir -p "$dir"
head -c 536870912 /dev/urandom >"$dir/Qwen3-1.7B-Q4_K_M.gguf"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
VELTRIMAK_LOG=warn "$build/bench/model_download" "http://127.0.0.1:$port"
