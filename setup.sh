#!/usr/bin/env bash
# Installs what Veltrimak needs on a fresh Debian 12 machine (as root) and
# builds the whole project into build/.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config git
  # engine libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libasio-dev libcpp-httplib-dev uuid-dev libbrotli-dev brotli zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the cloud side
  rclone
)

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${PACKAGES[@]}"
else
  echo "setup.sh: not root, skipping package installation" >&2
fi

cmake -S . -B build -G Ninja
cmake --build build --parallel "$(nproc)"
