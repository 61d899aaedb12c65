#!/usr/bin/env bash
# Fails when a driver object of the 32-bit build touches floating-point or vector state outside
# the vector files. On 32-bit x86 the kernel does not save that state for a driver: code that
# runs at DISPATCH_LEVEL or under a spin lock may use only the general registers. The vector
# files (named *_sse2, *_ssse3, *_avx2, *_avx512) run only inside a KeSaveFloatingPointState or
# KeSaveExtendedProcessorState bracket and are the only ones exempt. Looks at the objects of the
# driver's folders in BUILD_DIR (default: build/m32).
set -euo pipefail
build=${1:-"$(dirname "$0")/../build/m32"}
objdump=${OBJDUMP:-objdump}

layers=(image exchange device control)
vector_object='_(sse2|ssse3|avx2|avx512)\.[A-Za-z]+\.o$'
# Registers: xmm/ymm/zmm, the AVX-512 masks, MMX and the x87 stack; instructions: every x87 one
# (they all begin with f: fld, fstp, fnstcw, fxsave ...), emms and the MXCSR loads and stores.
forbidden_operand='%([xyz]mm[0-9]+|k[0-7]|mm[0-7]|st)([^a-z0-9]|$)'
forbidden_mnemonic='^(f[a-z0-9]+|emms|ldmxcsr|stmxcsr|vldmxcsr|vstmxcsr)$'

objects=()
for layer in "${layers[@]}"; do
  [ -d "$build/$layer/CMakeFiles" ] || continue
  while IFS= read -r -d '' object; do
    objects+=("$object")
  done < <(find "$build/$layer/CMakeFiles" -type f -name '*.o' -print0 | sort -z)
done
if [ ${#objects[@]} -eq 0 ]; then
  echo "check_driver_fp: no driver objects under $build (build the m32 variant first)" >&2
  exit 2
fi

status=0
checked=0
for object in "${objects[@]}"; do
  if [[ $(basename "$object") =~ $vector_object ]]; then continue; fi
  checked=$((checked + 1))
  # Lines of a disassembly: "<function>:" heads, then "  offset:<TAB>mnemonic operands".
  findings=$("$objdump" -d --no-show-raw-insn -C "$object" | awk -v operand="$forbidden_operand" \
    -v mnemonic="$forbidden_mnemonic" '
      /^[0-9a-f]+ <.*>:$/ { sub(/^[0-9a-f]+ </, ""); sub(/>:$/, ""); function_name = $0; next }
      /^ *[0-9a-f]+:\t/ {
        text = $0; sub(/^ *[0-9a-f]+:\t/, "", text)
        split(text, words, /[ \t]+/)
        op = words[1]
        if (op ~ /^(lock|rep|repz|repnz|data16|addr16|notrack|bnd)$/) op = words[2]
        if (op ~ mnemonic || text ~ operand) {
          count[function_name]++
          if (!(function_name in first)) { first[function_name] = text; order[++n] = function_name }
        }
      }
      END { for (i = 1; i <= n; i++) printf "  %s: %d instruction(s), first: %s\n", order[i], count[order[i]], first[order[i]] }')
  if [ -n "$findings" ]; then
    echo "$object: floating-point or vector state used outside a vector file"
    echo "$findings"
    status=1
  fi
done

if [ $status -eq 0 ]; then
  echo "check_driver_fp: $checked driver objects use only the general registers"
fi
exit $status
