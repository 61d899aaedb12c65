#!/usr/bin/env bash
# The image check against the built image: the kept import list passes; a list one routine
# short, one routine over, or naming a DLL other than the three fails and names the difference.
set -uo pipefail
check=${1:?usage: check_target_image_test.sh CHECK IMAGE IMPORTS}
image=${2:?}
imports=${3:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# expect NAME LIST ok|refused [TEXT the refusal must show]
expect() {
  local name=$1 list=$2 want=$3 text=${4:-}
  local output got
  output=$(bash "$check" "$image" "$list" 2>&1)
  if [ $? -eq 0 ]; then got=ok; else got=refused; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: $got, expected $want"; echo "$output"; failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL: $name: the output does not show '$text'"; echo "$output"; failures=$((failures + 1))
  fi
}

first=$(grep -v '^#' "$imports" | sed '/^$/d' | head -1)
grep -vxF -- "$first" "$imports" >"$work/short"
{ cat "$imports"; echo 'ntoskrnl.exe!KeBugCheckEx'; } >"$work/over"
sed 's/^ks\.sys!/ksecdd.sys!/' "$imports" >"$work/other"

expect "the kept list" "$imports" ok
expect "one routine short" "$work/short" refused "> $first"
expect "one routine over" "$work/over" refused "< ntoskrnl.exe!KeBugCheckEx"
expect "another DLL" "$work/other" refused "< ksecdd.sys!"

[ $failures -eq 0 ] || exit 1
echo "image check: every case as expected"
