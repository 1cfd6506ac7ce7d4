#!/usr/bin/env bash
# check-exports.sh <library.so> <allowlist>
# Every symbol the library defines for others must match a line of the
# allowlist (one extended regex per line, matched against the demangled name
# with "vtable for" and the like taken off), and every line must match at
# least one symbol: the library exports what it should, and nothing else.
set -euo pipefail
lib=$1
allow=$2

mapfile -t patterns < <(grep -v -e '^#' -e '^[[:space:]]*$' "$allow")
mapfile -t names < <(nm -D --defined-only -C "$lib" | cut -d' ' -f3- |
  sed -E 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to|virtual thunk to|construction vtable for) //' |
  sort -u)

status=0
for name in "${names[@]}"; do
  ok=0
  for p in "${patterns[@]}"; do
    if [[ $name =~ $p ]]; then ok=1; break; fi
  done
  if [ $ok -eq 0 ]; then
    echo "exported but not allowed: $name"
    status=1
  fi
done
for p in "${patterns[@]}"; do
  found=0
  for name in "${names[@]}"; do
    if [[ $name =~ $p ]]; then found=1; break; fi
  done
  if [ $found -eq 0 ]; then
    echo "allowed but not exported: $p"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(basename "$lib"): ${#names[@]} exported names, all expected."
exit $status
