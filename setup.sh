#!/usr/bin/env bash
# Installs what Veltrimak needs on a fresh Debian 12 machine (as root) and
# builds the whole project into build/.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config git openssl
  # engine libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libasio-dev libcpp-httplib-dev uuid-dev libbrotli-dev brotli zlib1g-dev libblkid-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl
  # disks swapped at one folder: ext4 and FAT images on loop devices
  e2fsprogs dosfstools util-linux mount
  # the cloud side
  rclone
  # file index
  libexif-dev libmagic-dev
  # full Unicode case mapping and character classes
  libicu-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libx11-dev
  xvfb xauth dbus libglib2.0-bin xdotool webkit2gtk-driver python3-dbusmock imagemagick
  # web interface tests
  chromium
)

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${PACKAGES[@]}"
else
  echo "setup.sh: not root, skipping package installation" >&2
fi

# The interface is built first: the program embeds web/dist.
(cd web && npm ci --no-audit --no-fund && npm run build)

# llama.cpp's source, fetched and verified once (.deps/, git-ignored).
./cmake/fetch_llama.sh

cmake -S . -B build -G Ninja
cmake --build build --parallel "$(nproc)"
