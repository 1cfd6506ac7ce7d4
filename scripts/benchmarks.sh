#!/usr/bin/env bash
# Regenerates docs/benchmarks.md: every benchmark of bench/ in one run, with
# its ratio to the floor measured in the same run, then the side-by-side run
# against RtMidi on a JACK server of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=docs/benchmarks.md
core=$(bash bench/run.sh)
# The server's own round trip (jack_midi_latency_test, two periods through a
# pass-through client) bounds nothing measured here, so it is left out.
peers=$(build-bench/bench/peers/peer_bench 2>/dev/null |
  awk "/^### The server's floor/ { skip = 1; next } /^### / { skip = 0 } !skip" ||
  echo "(the side-by-side run could not start: see build-bench/bench/peers/peer_bench)")
{
  echo "# Benchmarks"
  echo
  echo "Regenerate with \`bash scripts/benchmarks.sh\`. Figures from one run on"
  echo "$(nproc) cores of $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"
  echo "$(date -u +%Y-%m-%d). The machine is shared: compare the ratios within one run,"
  echo "not absolute figures across runs."
  echo
  echo "## The libraries' own paths, each beside its floor"
  echo
  echo "Floors: a bare virtual call (\`BM_Floor_VirtualCall\`), \`memcpy\` of the same"
  echo "bytes (\`BM_Floor_Memcpy...\`), a hand-off to another thread done as the push"
  echo "thread does it (queued under a lock, the thread woken, the observer called"
  echo "after the lock is let go: \`BM_Floor_ConditionVariableHandOff\`), and Qt's own"
  echo "event loop for the pump. Rows marked \"absolute\" have no floor in this run."
  echo "The JACK rows give what the library adds beyond the server's cycle (from the"
  echo "end of the cycle that took the event in to the observer's call), with the"
  echo "whole latency (\`latency_p50_us\`, mostly the wait for the next cycle) and the"
  echo "period (\`period_us\`) beside them; RtMidi is their peer in the run below."
  echo "\`allocs_per_msg\` counts heap allocations on the calling thread."
  echo
  echo "$core"
  echo
  echo "## Side by side with RtMidi on JACK"
  echo
  echo "One \`jackd --no-realtime -d dummy -r 48000 -p 256\` that the harness starts;"
  echo "one sender client; our transport (observer calls) and RtMidi's JACK input"
  echo "(callback mode) listen to it at once. Latency runs from the moment the"
  echo "sender's process callback writes an event (a SysEx: its last piece) to the"
  echo "receiver's callback, on JACK's clock. RtMidi calls its callback on JACK's"
  echo "process thread; our transport hands events to the MIDI service's receive"
  echo "thread first, as the library's thread model requires."
  echo
  echo "$peers"
} >"$out"
echo "wrote $out"
