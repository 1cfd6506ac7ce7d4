#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizer) and runs every one of them
# in this one run, then prints one Markdown table with the ratios to floors.
#   bench/run.sh [filter-regex]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVX5_BUILD_BENCH=ON >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
filter=${1:-.}
for exe in $(find build-bench/bench -type f -executable -name 'bench_*' | sort); do
  name=$(basename "$exe")
  "$exe" --benchmark_filter="$filter" --benchmark_format=json --benchmark_out="$out/$name.json" \
    --benchmark_out_format=json >/dev/null 2>"$out/$name.err" || { cat "$out/$name.err" >&2; exit 1; }
done
python3 bench/report.py "$out"/*.json
