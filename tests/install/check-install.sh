#!/usr/bin/env bash
# check-install.sh <build-dir> <consumer-source-dir>
# Installs the build into a fresh prefix and uses it as a user would, with
# no LD_LIBRARY_PATH: every installed program and library finds the vx5
# libraries inside the prefix, the installed vx5-midi and vx5-host-demo run,
# and a consumer builds and runs twice: through the CMake package and through
# pkg-config.
set -euo pipefail
build=$1
consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libvx5_transport.so.0' | head -1)")

# Each installed ELF file resolves every library it needs, and the vx5 ones
# from this prefix (not from a copy installed elsewhere on the machine).
mapfile -t elves < <(find "$prefix/bin" "$libdir" -maxdepth 1 -type f \( -perm -u+x -o -name '*.so.*' \))
[ ${#elves[@]} -ge 6 ] || { echo "too few installed programs and libraries: ${elves[*]}" >&2; exit 1; }
for f in "${elves[@]}"; do
  deps=$(ldd "$f")
  if grep -q 'not found' <<<"$deps"; then
    echo "$f: a library it needs is not found:" >&2
    echo "$deps" >&2
    exit 1
  fi
  while read -r found; do
    if [ "$(dirname "$(realpath "$found")")" != "$(realpath "$libdir")" ]; then
      echo "$f: $found is not the prefix's own:" >&2
      echo "$deps" >&2
      exit 1
    fi
  done < <(sed -n 's/^\s*libvx5_[^ ]* => \([^ ]*\) .*/\1/p' <<<"$deps")
done

# The installed tool runs; the in-process demo moves notes and a SysEx.
tool_args=(--version)
"$prefix/bin/vx5-midi" "${tool_args[@]}" | grep -q 'vx5-midi'
export JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=vx5-install-check-$$
"$prefix/bin/vx5-midi" --settings "$work/settings" demo | grep -q 'sysex 9 bytes: F0 7D'

# The installed host demo shows its window on a private X server, on a
# display that Xvfb picks itself.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -1 "$work/display") "$prefix/bin/vx5-host-demo" --seconds 1 >"$work/demo.out" 2>&1 ||
  { cat "$work/demo.out" >&2; exit 1; }
grep -q 'MIDI messages received' "$work/demo.out" || { cat "$work/demo.out" >&2; exit 1; }

cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$("$work/cmake-build/consumer")
echo "$out"
grep -q "observer: 3 bytes, first 90" <<<"$out"
grep -q "utilities: ok" <<<"$out"
QT_QPA_PLATFORM=offscreen "$work/cmake-build/qt_consumer" | grep -q "qtoptserver: application object"

# pkg-config gives no run path: the host names the prefix's library folder
# itself; the libraries find each other.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -o "$work/pc-consumer" "$consumer/consumer.cpp" -fPIC $(pkg-config --cflags --libs vx5-transport) \
  -Wl,-rpath,"$libdir"
"$work/pc-consumer" | grep -q "observer: 3 bytes, first 90"
# shellcheck disable=SC2046
g++ -o "$work/pc-qt-consumer" "$consumer/qt_consumer.cpp" -fPIC \
  $(pkg-config --cflags --libs vx5-qtoptserver) -Wl,-rpath,"$libdir"
QT_QPA_PLATFORM=offscreen "$work/pc-qt-consumer" | grep -q "qtoptserver: application object"
echo "installed prefix runs without LD_LIBRARY_PATH; the CMake package and pkg-config files both build a working consumer"
