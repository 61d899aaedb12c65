#!/usr/bin/env bash
# Installs every package the build, the tests, the tools and the benchmarks need (Debian 12).
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++-multilib qemu-user
  g++-mingw-w64-i686
  clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  libyuv-dev libcli11-dev libpng-dev nlohmann-json3-dev
  ffmpeg clang-format groff-base
  libcpp-httplib-dev libturbojpeg0-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  chromium chromium-driver python3-selenium python3-pytest python3-numpy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
