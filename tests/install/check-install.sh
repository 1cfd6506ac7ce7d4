#!/usr/bin/env bash
# check-install.sh <build-dir> <consumer-source-dir>
# Installs the build into a fresh prefix and builds a consumer against it
# twice, as a user would: through the CMake package and through pkg-config.
set -euo pipefail
build=$1
consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libvx5_transport.so*' -printf '%h\n' | head -1)
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$("$work/cmake-build/consumer")
echo "$out"
grep -q "observer: 3 bytes, first 90" <<<"$out"
grep -q "utilities: ok" <<<"$out"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -o "$work/pc-consumer" "$consumer/consumer.cpp" -fPIC $(pkg-config --cflags --libs vx5-transport)
"$work/pc-consumer" | grep -q "observer: 3 bytes, first 90"
echo "installed package and pkg-config files both build a working consumer"
