#!/usr/bin/env bash
# Fails when the driver image's code reaches outside the driver and the platform's kernel:
#  - a header other than the driver's own folders, the image's freestanding headers (target/include)
#    and the compiler's intrinsic headers, as the compiler's dependency files list them;
#  - a symbol that no object of the image defines and none of the kernel's, the HAL's and the
#    streaming class driver's import libraries exports;
#  - code to run before DriverEntry or at exit (constructors, destructors, thread-local data),
#    which nothing in a kernel image would run;
#  - an x87, MMX, SSE or AVX register in a function other than the vector paths (named *_Ssse3,
#    *_Avx2, *_Avx512) and the copier's SSE2 block copy, the only code that runs between a save
#    and a restore of that state.
# Usage: check_target_objects.sh BUILD_DIR (the target build, after the image's objects are built).
set -euo pipefail
build=$(realpath "$1")
root=$(realpath "$(dirname "$0")/..")
triple=i686-w64-mingw32
nm=$triple-nm
objdump=$triple-objdump
compiler_include=$(realpath "$($triple-g++ -print-file-name=include)")
libdir=/usr/$triple/lib
status=0

mapfile -t objects < <(find "$build" -name '*.obj' -path '*/CMakeFiles/*' | sort)
if ((${#objects[@]} == 0)); then
  echo "check_target_objects: no objects under $build"; exit 2
fi

# Headers: every dependency of every object as the build recorded it (the target build is a
# Ninja build), resolved through the include roots' links.
allowed_dirs=("$root/platform" "$root/image" "$root/exchange" "$root/device" "$root/control"
              "$root/target" "$compiler_include")
deps=$(ninja -C "$build" -t deps |
       awk '/^[^ \t].*: #deps/ { object = $1; sub(/:$/, "", object); next }
            NF { print object "\t" $1 }')
checked=$(cut -f1 <<<"$deps" | sort -u | wc -l)
if ((checked < ${#objects[@]})); then
  echo "check_target_objects: the build recorded headers for $checked of ${#objects[@]} objects"
  status=1
fi
declare -A resolved
while IFS=$'\t' read -r dep real; do resolved[$dep]=$real; done < <(
  cut -f2 <<<"$deps" | sort -u | while IFS= read -r dep; do
    printf '%s\t%s\n' "$dep" "$(cd "$build" && realpath -m "$dep")"
  done)
while IFS=$'\t' read -r object dep; do
  real=${resolved[$dep]}
  ok=0
  for dir in "${allowed_dirs[@]}"; do
    [[ $real == "$dir"/* ]] && { ok=1; break; }
  done
  if ((!ok)); then
    echo "$object: includes $real, outside the driver and the compiler's own headers"
    status=1
  fi
done <<<"$deps"

# Symbols: what the objects need, less what they define, must be an import library's export.
provided=$( (for lib in ntoskrnl hal ks; do "$nm" "$libdir/lib$lib.a" 2>/dev/null; done |
             awk '$2 == "T" || $2 == "I" { print $3 }'
             "$nm" --defined-only -g "${objects[@]}" 2>/dev/null | awk 'NF == 3 { print $3 }') |
           sort -u)
while IFS=$'\t' read -r symbol where; do
  echo "${where%:}: references $symbol, which neither the image nor ntoskrnl, hal or ks provides"
  status=1
done < <("$nm" -A -u "${objects[@]}" | awk '{ print $NF "\t" $1 }' | sort -u |
         join -t $'\t' -v 1 - <(printf '%s\n' "$provided"))

# Start-up and exit code: nothing runs it in a kernel image.
for object in "${objects[@]}"; do
  if "$objdump" -h "$object" | awk '{ print $2 }' |
     grep -qE '^\.(ctors|dtors|init_array|fini_array|tls)'; then
    echo "${object#"$build"/}: has constructors, destructors or thread-local data to run"
    status=1
  fi
done

# Vector and floating-point registers.
allowed_vector='^([A-Za-z0-9_]+_(Ssse3|Avx2|Avx512)|FrameCopier::CopyNonTemporal)\('
while IFS=$'\t' read -r object function; do
  if ! [[ $function =~ $allowed_vector ]]; then
    echo "${object#"$build"/}: $function uses floating-point or vector registers outside a save bracket"
    status=1
  fi
done < <(for object in "${objects[@]}"; do
           "$objdump" -d -C --no-show-raw-insn "$object" |
             awk -v object="$object" '
               /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn); next }
               /%[xyz]mm[0-9]|%st|%mm[0-7]|%k[0-7]/ { print object "\t" fn }'
         done | sort -u)

[ $status -eq 0 ] && echo "target objects: ok (${#objects[@]} objects)"
exit $status
