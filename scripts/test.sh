#!/usr/bin/env bash
# Installs what is missing, then builds and tests every variant: the normal build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build, a ThreadSanitizer build, the 32-bit x86
# build (its tests run under qemu-i386, its driver objects checked for floating-point and vector
# instructions), the Python package's tests and the browser checks (the dashboard loaded in
# headless Chromium), both against the release build's `vcam serve`, the fuzz build, whose
# fuzzers each run a bounded number of inputs from their seed corpus (scripts/fuzz.sh), and the
# driver image for the platform's 32-bit x86 kernel with its checks (scripts/build_target.sh).
# VCAM_VARIANTS="release asan" runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
scripts/check_driver_includes.sh
scripts/check_format.sh

variants=${VCAM_VARIANTS:-"release python browser asan tsan m32 fuzz target"}
jobs=${VCAM_JOBS:-$(nproc)}

# Warnings are errors in every build of this script (the fuzz build through scripts/fuzz.sh).
export VCAM_WERROR=ON

# The Release build users and packagers make (-O3), with debug information for the tests.
release_options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DCMAKE_C_FLAGS=-g)

configure() {  # name, cmake options...
  local name=$1; shift
  cmake -S "$root" -B "$root/build/$name" -G Ninja -Wno-dev -DVCAM_WERROR=ON "$@" >/dev/null
}

run_variant() {
  local name=$1
  echo "=== $name ==="
  if [ "$name" = fuzz ]; then
    # The smoke run: 20000 inputs per target, or 20 seconds if that comes first.
    VCAM_FUZZ_RUNS=${VCAM_FUZZ_RUNS:-20000} VCAM_JOBS=$jobs scripts/fuzz.sh "${VCAM_FUZZ_SECONDS:-20}"
    return
  fi
  if [ "$name" = python ] || [ "$name" = browser ]; then
    # Both run against the release build's vcam, built here (that target only) when the
    # release variant did not run first.
    [ -f "$root/build/release/CMakeCache.txt" ] || configure release "${release_options[@]}"
    cmake --build "$root/build/release" -j "$jobs" --target vcam
    if [ "$name" = python ]; then
      # Debian's Python sees Debian's numpy.
      VCAM_BINARY="$root/build/release/tools/vcam/vcam" /usr/bin/python3 -m pytest -q \
        -p no:cacheprovider "$root/tests/python"
    else
      (cd "$root/build/release" && ctest --output-on-failure -L browser)
    fi
    return
  fi
  if [ "$name" = target ]; then
    VCAM_JOBS=$jobs scripts/build_target.sh
    return
  fi
  case $name in
    release) configure release "${release_options[@]}" ;;
    asan)    configure asan -DCMAKE_BUILD_TYPE=Debug -DVCAM_SANITIZE=address,undefined -DVCAM_TOOLS=ON ;;
    tsan)    configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVCAM_SANITIZE=thread -DVCAM_TOOLS=OFF ;;
    m32)     configure m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVCAM_M32=ON -DVCAM_TOOLS=OFF ;;
    *) echo "unknown variant $name"; exit 2 ;;
  esac
  cmake --build "$root/build/$name" -j "$jobs"
  # The 32-bit driver objects may use the general registers only, the vector files excepted.
  if [ "$name" = m32 ]; then scripts/check_driver_fp.sh "$root/build/m32"; fi
  local env=()
  case $name in
    asan) env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1) ;;
    tsan) env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
  esac
  # ThreadSanitizer needs the address-space layout it was built for on newer kernels.
  local prefix=()
  if [ "$name" = tsan ] && command -v setarch >/dev/null; then prefix=(setarch "$(uname -m)" -R); fi
  # Tests that drive a browser run in the browser variant.
  (cd "$root/build/$name" && env "${env[@]}" "${prefix[@]}" ctest --output-on-failure -j "$jobs" -LE browser)
}

for v in $variants; do
  started=$SECONDS
  run_variant "$v"
  echo "=== $v: passed in $((SECONDS - started)) s ==="
done
echo "all variants passed in $SECONDS s: $variants"
