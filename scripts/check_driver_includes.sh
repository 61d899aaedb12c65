#!/usr/bin/env bash
# Fails when driver code includes what its folder may not see. The driver's folders are layers,
# lowest first: platform < image < exchange < device < control. A file may include headers of its
# own folder and of the folders below it; nothing else. Only platform/ reaches outside, for the
# compiler's freestanding and intrinsic headers and, on the host, the C library's memcpy and
# memset (platform/strings.h). Checks the tree at ROOT (default: this repository).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

layers=(platform image exchange device control)
allowed_platform_system='^(stddef\.h|stdint\.h|string\.h|immintrin\.h)$'
status=0
visible=""
for layer in "${layers[@]}"; do
  visible=${visible:+$visible|}$layer
  [ -d "$layer" ] || continue
  allowed_local="^($visible)/[A-Za-z0-9_./-]+\\.h$"
  while IFS= read -r -d '' file; do
    while IFS= read -r line; do
      number=${line%%:*}
      text=${line#*:}
      if [[ $text =~ \#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
        header=${BASH_REMATCH[1]}
        if [ "$layer" != platform ] || ! [[ $header =~ $allowed_platform_system ]]; then
          echo "$file:$number: driver code may not include <$header>; platform/ declares what it needs"
          status=1
        fi
      elif [[ $text =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        header=${BASH_REMATCH[1]}
        if ! [[ $header =~ $allowed_local ]] || [[ $header == *..* ]]; then
          echo "$file:$number: $layer/ sees only ${visible//|/, }; it may not include \"$header\""
          status=1
        fi
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' \) -print0)
done

# memcpy and memset are the only library routines the driver may call, and nothing comes
# from std::. Comments are stripped before the look.
forbidden='\b(strcpy|strncpy|strcat|strlen|strcmp|sprintf|snprintf|malloc|calloc|realloc|free|printf|puts|memmove|memcmp|abort|exit)[[:space:]]*\(|std::|\bthrow\b|\btry\b|\bcatch\b'
for layer in "${layers[@]}"; do
  [ -d "$layer" ] || continue
  while IFS= read -r -d '' file; do
    if sed -e 's://.*$::' "$file" | grep -nE "$forbidden" | sed "s|^|$file:|"; then
      echo "$file: driver code may call only memcpy and memset from the C library, nothing from std::, and no exceptions"
      status=1
    fi
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done

[ $status -eq 0 ] && echo "driver includes: ok"
exit $status
