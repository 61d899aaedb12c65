#!/usr/bin/env bash
# The long stress run: four feeders and sixteen consumers on the real clock for SECONDS (default
# 1800), in the ThreadSanitizer build (VCAM_STRESS_VARIANT=tsan, the default), the sanitizer
# build (asan) or the normal one (release). Prints the run's figures: operations of each kind,
# frames delivered and how each was told apart, check failures and verifier findings.
#   scripts/stress.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-1800}
variant=${VCAM_STRESS_VARIANT:-tsan}
jobs=${VCAM_JOBS:-$(nproc)}
build=$root/build/$variant

scripts/setup.sh
case $variant in
  release) options=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    options=(-DCMAKE_BUILD_TYPE=Debug -DVCAM_SANITIZE=address,undefined) ;;
  tsan)    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVCAM_SANITIZE=thread) ;;
  *) echo "stress: unknown variant $variant (release, asan or tsan)"; exit 2 ;;
esac
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DVCAM_TOOLS=OFF "${options[@]}" >/dev/null
fi
cmake --build "$build" --target device_stress_test -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
prefix=()
if [ "$variant" = tsan ] && command -v setarch >/dev/null; then prefix=(setarch "$(uname -m)" -R); fi
echo "=== stress: ${seconds}s in the $variant build ==="
VCAM_STRESS_SECONDS=$seconds "${prefix[@]}" "$build/tests/stress/device_stress_test"
