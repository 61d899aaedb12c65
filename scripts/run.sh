#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs `vcam run` (by default the demo: a
# pattern feeder streaming to an RGB24 and an I420 consumer, with a live status table).
# Arguments go to `vcam run`, e.g. scripts/run.sh --duration 10 --virtual-time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target vcam
exec build/release/tools/vcam/vcam run "$@"
