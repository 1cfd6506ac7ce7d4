#!/usr/bin/env bash
# Regenerates docs/reliability.md: a longer run of every fuzzer (SECONDS
# each, default 600, all at once) and the reliability drills under
# AddressSanitizer+UBSan and ThreadSanitizer.
#   scripts/reliability.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-600}
out=docs/reliability.md

fuzz=$(bash fuzz/run.sh "$seconds" 2>&1) || { echo "$fuzz" >&2; exit 1; }

drills() {
  local dir=$1 flags=$2
  bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Debug -DVX5_SANITIZER="$flags" -DVX5_BUILD_BENCH=OFF >/dev/null
  ctest --test-dir "$dir" -R '^drill_' --output-on-failure 2>&1 | grep -E '^ *[0-9]+/[0-9]+ Test|tests passed'
}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:suppressions=$root/tests/sanitizers/tsan.supp"
asan=$(drills build-asan asan)
tsan=$(drills build-tsan tsan)

{
  echo "# Reliability"
  echo
  echo "Regenerate with \`bash scripts/reliability.sh [SECONDS]\` (here: $seconds s per"
  echo "fuzzer, $(date -u +%Y-%m-%d), $(nproc) cores). CI runs the same fuzzers for 60 s"
  echo "each and every drill under both sanitizers."
  echo
  echo "## Fuzzing (libFuzzer, ASan+UBSan, from the committed seeds in fuzz/corpus/)"
  echo
  echo "- \`read_fuzzer\`: random chunks with random \`strictStart\` through \`read()\`,"
  echo "  compared with a model of the assembly rules written apart from the code."
  echo "- \`packet_list_fuzzer\`: random bytes as packet lists: the reader stays inside"
  echo "  the list, the writer rebuilds every intact list byte for byte, and the"
  echo "  in-process service takes exactly the intact ones into a live transport."
  echo "- \`registry_fuzzer\`: random stored lists under the four registry keys and"
  echo "  random port names (markers, separators, invalid UTF-8): tables, catalogue,"
  echo "  display names and \`Release()\`, which must keep every stored entry."
  echo
  echo '```'
  echo "$fuzz"
  echo '```'
  echo
  echo "## Drills"
  echo
  echo "- Queue overflow: an observer stalls while 100 000 SysEx messages complete;"
  echo "  every message is delivered once or destroyed undelivered, created = destroyed."
  echo "- Registry: 8 processes releasing accessors at the same moment, five rounds"
  echo "  of 6 ports each: identities lost must be 0. Before \`Release()\` took an"
  echo "  inter-process lock around its read-append-write, the same drill lost 210 of"
  echo "  240 identities. A process killed with SIGKILL at random moments while it"
  echo "  releases, 20 times: the registry always reads back whole."
  echo "- Server: \`Instance()\`/\`release()\` from 8 threads, 100 000 times each,"
  echo "  count exact; teardown with 10 000 marshalled calls queued: none runs, all"
  echo "  that they own is freed (LeakSanitizer)."
  echo "- Close while receiving: 1000 cycles of open, stream, \`closeInput\`, \`Release\`"
  echo "  while a peer streams notes and SysEx, on the in-process service"
  echo "  (\`drill_close_while_receiving\`) and on a private jackd"
  echo "  (\`drill_close_while_receiving_jack\`)."
  echo "- Hostile port names: the registry fuzzer above (markers, separators, invalid"
  echo "  UTF-8 through registry, catalogue and display names), and"
  echo "  \`MidiTool.HostilePortNamesCannotMoveTheTerminal\` in \`midi_tool_test\`: a"
  echo "  JACK client named with terminal control sequences is listed with every"
  echo "  control character escaped."
  echo
  echo "Under AddressSanitizer+UBSan:"
  echo
  echo '```'
  echo "$asan"
  echo '```'
  echo
  echo "Under ThreadSanitizer:"
  echo
  echo '```'
  echo "$tsan"
  echo '```'
} >"$out"
echo "wrote $out"
