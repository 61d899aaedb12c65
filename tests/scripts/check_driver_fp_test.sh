#!/usr/bin/env bash
# The 32-bit instruction check on small build trees of one object each: general-register code
# passes, vector or x87 code in a driver object is refused with the object and the function
# named, and the same vector code passes in a file named for its instruction set.
set -uo pipefail
check=${1:?usage: check_driver_fp_test.sh CHECK CXX [FLAGS...]}
shift
compiler=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/vector.cpp" <<'CODE'
void CopyBlock(char* d, const char* s) { for (int i = 0; i < 256; ++i) d[i] = s[i] + 1; }
CODE
cat >"$work/x87.cpp" <<'CODE'
long double Scale(long double a, long double b) { return a * b; }
CODE
cat >"$work/plain.cpp" <<'CODE'
int Triple(int a) { return a * 3; }
CODE

failures=0
cases=0
# expect OBJECT-PATH SOURCE ok|refused [FUNCTION]
expect() {
  local object=$1 source=$2 want=$3 function=${4:-}
  local tree="$work/case$((++cases))"
  mkdir -p "$tree/image/CMakeFiles/image.dir" "$tree/$(dirname "$object")"
  "${compiler[@]}" -O3 -msse2 -c "$work/plain.cpp" -o "$tree/image/CMakeFiles/image.dir/plain.cpp.o"
  "${compiler[@]}" -O3 -msse2 -c "$work/$source" -o "$tree/$object" || exit 2
  local output got
  output=$(bash "$check" "$tree" 2>&1)
  if [ $? -eq 0 ]; then got=ok; else got=refused; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $object from $source: $got, expected $want"; echo "$output"; failures=$((failures + 1))
  elif [ "$want" = refused ] && ! grep -q "$object" <<<"$output"; then
    echo "FAIL: $object from $source: the refusal does not name the object"; echo "$output"
    failures=$((failures + 1))
  elif [ -n "$function" ] && ! grep -q "$function" <<<"$output"; then
    echo "FAIL: $object from $source: the refusal does not name $function"; echo "$output"
    failures=$((failures + 1))
  fi
}

expect device/CMakeFiles/device.dir/frame_clock.cpp.o       plain.cpp  ok
expect device/CMakeFiles/device.dir/frame_delivery.cpp.o    vector.cpp refused CopyBlock
expect exchange/CMakeFiles/exchange.dir/frame_intake.cpp.o  vector.cpp refused CopyBlock
expect image/CMakeFiles/image.dir/idle_picture.cpp.o        x87.cpp    refused Scale
expect control/CMakeFiles/control.dir/sub/feed.cpp.o        x87.cpp    refused Scale
expect image/CMakeFiles/image.dir/frame_copier_sse2.cpp.o   vector.cpp ok
expect image/CMakeFiles/image.dir/rgb24_to_i420_avx2.cpp.o  vector.cpp ok
# Objects outside the driver's folders are not the check's business.
expect host/CMakeFiles/host_kernel.dir/fpu.cpp.o            vector.cpp ok

# A tree without driver objects is an error of its own, not a pass.
mkdir -p "$work/empty"
bash "$check" "$work/empty" >/dev/null 2>&1
if [ $? -ne 2 ]; then echo "FAIL: a tree without driver objects did not exit with 2"; failures=$((failures + 1)); fi

if [ $failures -ne 0 ]; then echo "$failures of $cases cases failed"; exit 1; fi
echo "all $cases cases passed"
