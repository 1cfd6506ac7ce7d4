#!/usr/bin/env bash
# Installs the Debian packages that building and testing vx5 needs, when any
# of them is missing. Safe to run again: it does nothing when all are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjack-jackd2-dev jackd2
  pipewire-bin pipewire-jack libspa-0.2-jack
  libxcb1-dev libxcb-xtest0-dev libglib2.0-dev xvfb x11-utils xfonts-base fonts-dejavu-core
  clang clang-format libclang-rt-14-dev
  librtmidi-dev
  doxygen                 # the API reference (scripts/docs.sh)
  dpkg-dev file lintian   # the Debian packages (scripts/package.sh)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
