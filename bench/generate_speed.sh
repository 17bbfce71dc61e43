#!/bin/sh
# Local generation against llama.cpp's own programs: a generated llama model
# on which a fresh context per call costs little (n_embd 2048, n_ff 5632,
# 16 heads, 4 layers, F16, ~670 MB; its upper byte tokens read as their
# names, so that what it writes is valid UTF-8 as llama-server requires of
# every answer), one prompt of about 50 tokens, 512
# tokens, 4 threads. The engine's `generate` on the loaded model,
# `llama-simple -m MODEL -n 512 PROMPT` and one /completion request to a
# running `llama-server` (same threads and context, the engine's sampling,
# no prompt cache, timed end to end) run five times each, alternating; then
# the model is unloaded as the idle task does. The line before the last is
# `server ratio S (engine A tok/s, llama-server C tok/s)`, S = C / A; the
# last is `ratio R (engine A tok/s, llama-simple B tok/s); RSS before load
# X MB, peak P MB, after unload Y MB`, R = B / A of the medians.
#
#   bench/generate_speed.sh
# BUILD_DIR chooses the build folder (default: build-bench beside this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
"$root/cmake/fetch_llama.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_LLAMA_EXAMPLES=ON >/dev/null
cmake --build "$build" --target generate_speed llama-simple llama-server make-test-gguf >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/ai_engine/model_gen/make-test-gguf" "$work/bench.gguf" \
  --embd 2048 --ff 5632 --heads 16 --layers 4 --ctx 2048 --f16 --text-bytes
VELTRIMAK_LOG=warn "$build/bench/generate_speed" "$work/bench.gguf" "$build/bin/llama-simple" \
  "$build/bin/llama-server"
