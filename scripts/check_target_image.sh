#!/usr/bin/env bash
# Checks the driver image as the platform's loader would see its headers: a PE32 image for
# i386, native subsystem, entered at DriverEntry, importing from ntoskrnl.exe, hal.dll and
# ks.sys only, and exactly the routines listed in target/imports.txt (DLL!name, one a line).
# Usage: check_target_image.sh IMAGE [EXPECTED_IMPORTS]
set -euo pipefail
image=$1
root=$(realpath "$(dirname "$0")/..")
expected=${2:-$root/target/imports.txt}
triple=i686-w64-mingw32
status=0
fail() { echo "$image: $*"; status=1; }

headers=$("$triple-objdump" -p "$image")
field() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$headers"; }

grep -q 'file format pei-i386' <<<"$headers" || fail "not a PE image for i386"
[ "$(field Magic)" = 010b ] || fail "optional header magic $(field Magic), not PE32 (010b)"
[ "$(field Subsystem)" = 00000001 ] || fail "subsystem $(field Subsystem), not native (1)"

# The entry point is DriverEntry: its address in the image's symbol table.
entry=$(( 0x$(field AddressOfEntryPoint) + 0x$(field ImageBase) ))
driver_entry=$("$triple-nm" "$image" | awk '$3 == "_DriverEntry@8" { print $1 }')
if [ -z "$driver_entry" ]; then
  fail "has no _DriverEntry@8"
elif ((entry != 0x$driver_entry)); then
  fail "entry point $(printf '%08x' $entry) is not DriverEntry ($driver_entry)"
fi

# A loaded driver is moved to wherever system space has room: it needs base relocations.
grep -q 'Base Relocation Directory \[.reloc\]' <<<"$headers" &&
  [ "$(awk '/Base Relocation Directory/ { print $3; exit }' <<<"$headers")" != 00000000 ] ||
  fail "has no base relocations"

# Imports: DLL!name for every imported routine, the DLL name in lower case.
actual=$(awk '/DLL Name:/ { dll = tolower($3); next }
              /^[ \t]*$/ { dll = "" }
              dll != "" && $1 ~ /^[0-9a-f]+$/ && NF == 3 { print dll "!" $3 }' <<<"$headers" |
         sort)
if [ -z "$actual" ]; then
  fail "imports nothing"
fi
others=$(cut -d! -f1 <<<"$actual" | sort -u | grep -vxE 'ntoskrnl\.exe|hal\.dll|ks\.sys' || true)
[ -z "$others" ] || fail "imports from $(tr '\n' ' ' <<<"$others")"
if ! diff_out=$(diff <(grep -v '^#' "$expected" | sed '/^$/d' | sort) <(printf '%s\n' "$actual")); then
  fail "imports differ from ${expected#"$root"/} (< expected, > imported):"
  sed 's/^/  /' <<<"$diff_out" | grep '^  [<>]'
fi

[ $status -eq 0 ] && echo "target image: ok ($(wc -l <<<"$actual") imports)"
exit $status
