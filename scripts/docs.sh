#!/usr/bin/env bash
# Generates the API reference of the public headers (include/vx5/) with
# Doxygen, through the build's `docs` target, into BUILD-DIR/docs/html.
# Fails on any Doxygen warning, an undocumented public declaration among them.
#   scripts/docs.sh [BUILD-DIR]     (default: build-docs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build-docs}
if ! command -v doxygen >/dev/null; then
  echo "docs.sh: doxygen is missing (Debian: apt-get install doxygen, or scripts/deps.sh)" >&2
  exit 1
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DVX5_BUILD_BENCH=OFF \
    -DVX5_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$dir" --target docs
echo "API reference: $dir/docs/html/index.html"
