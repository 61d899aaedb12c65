#!/usr/bin/env bash
# Builds the driver image build/target/vcam.sys with the 32-bit x86 cross compiler (installed by
# scripts/setup.sh), then checks it: what its objects include and reference
# (scripts/check_target_objects.sh) and its headers and imports (scripts/check_target_image.sh).
# Fails when the build or a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/target

cmake -S "$root/target" -B "$build" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-kernel-toolchain.cmake" >/dev/null
cmake --build "$build" -j "${VCAM_JOBS:-$(nproc)}"
(cd "$build" && ctest --output-on-failure)
echo "driver image: $build/vcam.sys"
