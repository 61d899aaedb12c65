#!/usr/bin/env bash
# Builds the benchmarks (optimised, VCAM_BENCH=ON) and runs each program with repetitions; each
# prints its table of figures and ratios measured in the same run. The full Google Benchmark
# output and JSON go to build/bench/results/. VCAM_BENCH_REPETITIONS (default 5) sets the
# repetitions; VCAM_BENCH_ONLY="conversion copier" runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

build=$root/build/bench
results=$build/results
jobs=${VCAM_JOBS:-$(nproc)}
repetitions=${VCAM_BENCH_REPETITIONS:-5}
programs=${VCAM_BENCH_ONLY:-"conversion copier lock_hold stream service scale"}

cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVCAM_BENCH=ON -DVCAM_TOOLS=OFF >/dev/null
targets=()
for p in $programs; do targets+=("${p}_bench"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$results"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
for p in $programs; do
  echo "running ${p}_bench ($repetitions repetitions) ..."
  # Repetitions interleaved at random: the k-th repetitions of all contestants run as one round,
  # so the machine's load meets both sides of each ratio.
  "$build/bench/${p}_bench" --benchmark_repetitions="$repetitions" --benchmark_min_time=0.3 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_color=false --benchmark_out="$results/$p.json" --benchmark_out_format=json \
    > "$results/$p.txt" 2>&1
  # The console part is in the .txt file; the tables follow it.
  sed -n '/^== /,$p' "$results/$p.txt"
  echo
done
