#!/usr/bin/env bash
# Builds vx5 and runs every test, then checks the formatting of the sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/jack-registry.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# A test that fails is run once more: some JACK tests wait on peer programs
# (jack_midiseq, jack_midi_dump) that a loaded machine can slow past a wait.
ctest --test-dir build --output-on-failure -j "$(nproc)" --repeat until-pass:2
bash scripts/check-format.sh
