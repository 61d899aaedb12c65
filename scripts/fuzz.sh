#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer+UndefinedBehaviorSanitizer) in build/fuzz
# and runs each one from its seed corpus and regression inputs, one target at a time, for at most
# SECONDS seconds (default 60) and VCAM_FUZZ_RUNS inputs (default: no limit). New inputs go to a
# scratch copy of the corpus under build/fuzz/runs/, so the repository's corpus is not changed.
# Any finding fails the run; its input is left in build/fuzz/runs/<target>/artifacts/ and belongs
# in fuzz/regressions/<target>/ once the fault is fixed. Prints the executions of each target.
#   scripts/fuzz.sh [SECONDS]      VCAM_FUZZ_TARGETS="intersection registry_text" for a subset
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
runs=${VCAM_FUZZ_RUNS:--1}
jobs=${VCAM_JOBS:-$(nproc)}
targets=${VCAM_FUZZ_TARGETS:-"property_request intersection custom_picture registry_text script_console service_request"}
build=$root/build/fuzz

scripts/setup.sh
# Optimised, for more executions a second, but with assertions kept.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O2" -DCMAKE_C_FLAGS_DEBUG="-g -O2" \
  -DVCAM_FUZZ=ON -DVCAM_SANITIZE=address,undefined -DVCAM_TOOLS=ON -DVCAM_BENCH=OFF \
  -DVCAM_WERROR="${VCAM_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

summary=()
failed=0
for target in $targets; do
  work=$build/runs/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/fuzz/corpus/$target/"* "$work/corpus/"
  # Regression inputs join the starting corpus, so every past finding is run again first.
  find "$root/fuzz/regressions/$target" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$work/corpus/" \;
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  echo "=== fuzz $target: ${seconds}s, runs $runs ==="
  status=0
  "$build/fuzz/${target}_fuzzer" "$work/corpus" "${dict[@]}" -seed=1 -runs="$runs" \
    -max_total_time="$seconds" -max_len=4096 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" >"$work/log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 60 "$work/log"
    echo "fuzz $target: FINDING (exit $status); input in $work/artifacts/"
    summary+=("$(printf '%-18s %10s execs %7s/s  FINDING' "$target" "${execs:-?}" "${rate:-?}")")
  else
    summary+=("$(printf '%-18s %10s execs %7s/s  clean' "$target" "${execs:-?}" "${rate:-?}")")
  fi
done

echo "=== fuzz summary ==="
printf '%s\n' "${summary[@]}"
exit $failed
