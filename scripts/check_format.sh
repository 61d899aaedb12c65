#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it (.clang-format at the
# top). The generated picture data is left as its generator writes it. With --fix, formats them.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^image/builtin_picture_data\.cpp$')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if clang-format --dry-run --Werror "${files[@]}" 2>/tmp/vcam-format.$$; then
  rm -f /tmp/vcam-format.$$
  echo "format: ok"
else
  grep -E '^[^ ].*: (error|warning):' /tmp/vcam-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  rm -f /tmp/vcam-format.$$
  echo "format: run scripts/check_format.sh --fix"
  exit 1
fi
