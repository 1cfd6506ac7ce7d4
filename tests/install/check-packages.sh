#!/usr/bin/env bash
# check-packages.sh: builds the Debian packages (scripts/package.sh), installs
# them on this machine with apt, uses them as a user would, with no prefix
# setting and no LD_LIBRARY_PATH (the installed vx5-midi runs; a consumer
# builds against libvx5-dev through find_package(vx5) and through
# pkg-config), then removes them again. Needs root (or sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$root/tests/install/consumer
dir=$(realpath -m "${1:-$root/build-pkg}")
packages=(libvx5-0 libvx5-dev vx5-tools)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed() {
  dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -q "install ok installed"
}
if installed "${packages[@]}"; then
  echo "check-packages.sh: vx5 packages are installed already; remove them first" >&2
  exit 1
fi

mapfile -t debs < <(bash "$root/scripts/package.sh" "$dir" | grep '\.deb$')
[ ${#debs[@]} -eq ${#packages[@]} ] || { echo "expected ${#packages[@]} packages: ${debs[*]}" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  # purge: remove, and drop what dpkg keeps of a removed package (the
  # library package's maintainer scripts), so the machine is left as found.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -q "${packages[@]}" >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
debpaths=()
for d in "${debs[@]}"; do debpaths+=("$(realpath "$d")"); done
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${debpaths[@]}" >/dev/null
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

tool_args=(--version)
/usr/bin/vx5-midi "${tool_args[@]}" | grep -q 'vx5-midi'
JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=vx5-package-check-$$ \
  /usr/bin/vx5-midi --settings "$work/settings" demo | grep -q 'sysex 9 bytes: F0 7D'

cmake -S "$consumer" -B "$work/cmake-build" -G Ninja >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" | grep -q "observer: 3 bytes, first 90"
QT_QPA_PLATFORM=offscreen "$work/cmake-build/qt_consumer" | grep -q "qtoptserver: application object"
# shellcheck disable=SC2046
g++ -o "$work/pc-consumer" "$consumer/consumer.cpp" -fPIC $(pkg-config --cflags --libs vx5-transport)
"$work/pc-consumer" | grep -q "observer: 3 bytes, first 90"
# shellcheck disable=SC2046
g++ -o "$work/pc-qt-consumer" "$consumer/qt_consumer.cpp" -fPIC $(pkg-config --cflags --libs vx5-qtoptserver)
QT_QPA_PLATFORM=offscreen "$work/pc-qt-consumer" | grep -q "qtoptserver: application object"
# Both found the packaged libraries, not a build tree's.
packaged=$(realpath "$(dpkg -L libvx5-0 | grep '/libvx5_transport\.so\.0$')")
for exe in "$work/cmake-build/consumer" "$work/pc-consumer"; do
  found=$(ldd "$exe" | sed -n 's/^\s*libvx5_transport.so.0 => \([^ ]*\) .*/\1/p')
  [ "$(realpath "$found")" = "$packaged" ] ||
    { echo "$exe does not use the packaged library:" >&2; ldd "$exe" >&2; exit 1; }
done

trap - EXIT
cleanup
if dpkg-query -W "${packages[@]}" >/dev/null 2>&1; then
  echo "check-packages.sh: dpkg still knows the packages after apt-get purge" >&2
  exit 1
fi
echo "packages ${packages[*]}: installed with apt, used without any prefix setting, removed"
