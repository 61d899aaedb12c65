#!/usr/bin/env bash
# The driver include check on small trees of one file each: an include of the file's own folder
# or a lower one passes, an include of a higher folder, a host header or a library header is
# refused, and the refusal names the file and the line.
set -uo pipefail
check=${1:?usage: check_driver_includes_test.sh PATH/TO/check_driver_includes.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# expect FILE INCLUDE-LINE ok|refused
expect() {
  local file=$1 include=$2 want=$3
  local tree="$work/case$((++cases))"
  mkdir -p "$tree/$(dirname "$file")"
  printf '// A case of the include check.\n%s\n' "$include" >"$tree/$file"
  local output got
  output=$(bash "$check" "$tree" 2>&1)
  if [ $? -eq 0 ]; then got=ok; else got=refused; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $file with '$include': $got, expected $want"; echo "$output"; failures=$((failures + 1))
  elif [ "$want" = refused ] && ! grep -q "^$file:2:" <<<"$output"; then
    echo "FAIL: $file with '$include': the refusal does not name $file:2"; echo "$output"
    failures=$((failures + 1))
  fi
}
cases=0

# Each folder sees itself and those below: platform < image < exchange < device < control.
expect platform/a.h     '#include "platform/b.h"'                ok
expect image/a.cpp      '#include "platform/kernel.h"'           ok
expect exchange/a.cpp   '#include "image/format_table.h"'        ok
expect device/a.cpp     '#include "exchange/exchange_member.h"'  ok
expect control/a.cpp    '#include "device/capture_filter.h"'     ok
expect platform/a.h     '#include <stdint.h>'                    ok
expect platform/a.h     '#include <immintrin.h>'                 ok
# A higher folder, in every direction the order forbids.
expect platform/a.h     '#include "image/format_table.h"'        refused
expect image/a.h        '#include "exchange/exchange_tables.h"'  refused
expect exchange/a.cpp   '#include "device/capture_filter.h"'     refused
expect exchange/a.cpp   '#include "control/feed_interface.h"'    refused
expect device/a.cpp     '#include "control/feed_automation.h"'   refused
# Outside the driver, around it, or a library header.
expect device/a.cpp     '#include "host/kernel/host_kernel.h"'   refused
expect exchange/a.cpp   '#include "exchange/../device/a.h"'      refused
expect control/a.cpp    '#include <vector>'                      refused
# Library and compiler headers only through platform/, which names what the driver may use.
expect image/a.cpp      '#include <cstring>'                     refused
expect image/a.cpp      '#include <emmintrin.h>'                 refused
expect platform/a.h     '#include <cstdlib>'                     refused

[ $failures -eq 0 ] || exit 1
echo "include check: every case as expected"
