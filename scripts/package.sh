#!/usr/bin/env bash
# Builds the Debian packages libvx5-0, libvx5-dev and vx5-tools: a Release
# tree for /usr without tests and benchmarks, with Debian's hardening flags,
# then CPack's DEB generator. The packages land in BUILD-DIR; lintian checks
# them when it is installed, and any error it reports fails the script.
#   scripts/package.sh [BUILD-DIR]     (default: build-pkg)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build-pkg}
flags() { dpkg-buildflags --get "$1" 2>/dev/null || true; }
if [ ! -f "$dir/build.ninja" ]; then
  CFLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    LDFLAGS="$(flags LDFLAGS)" \
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DVX5_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
mapfile -t debs < <(ls "$dir"/*.deb)
if command -v lintian >/dev/null; then
  # lintian exits non-zero on errors only (warnings are printed).
  lintian --fail-on error "${debs[@]}" >&2
fi
printf '%s\n' "${debs[@]}"
