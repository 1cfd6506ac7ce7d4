#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for SECONDS (default 60), all
# at once, starting from the committed seed corpus. Fails on any finding.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
bash scripts/deps.sh
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX5_FUZZ=ON >/dev/null
fi
cmake --build build-fuzz -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
pids=()
names=()
for exe in build-fuzz/fuzz/*_fuzzer; do
  name=$(basename "$exe")
  mkdir -p "$work/$name"
  seeds=fuzz/corpus/${name%_fuzzer}
  "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$work/$name-" "$work/$name" "$seeds" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    stats=$(grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$work/$name.log" | tr '\n' ' ')
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$work/$name.log" | tail -1)
    echo "$name: ok ($cov; $stats)"
  else
    echo "$name: FAILED" >&2
    tail -60 "$work/$name.log" >&2
    for a in "$work/$name-"*; do [ -e "$a" ] && { echo "artifact $a:" >&2; xxd "$a" | head -20 >&2; }; done
    status=1
  fi
done
exit $status
