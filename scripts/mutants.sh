#!/usr/bin/env bash
# Plants known faults, one at a time, in a scratch copy of the tree, builds
# it and runs the tests that should catch each; prints which faults the suite
# missed. Slow (one build, then a rebuild and a test run per fault), so not
# part of CI.
#
#   scripts/mutants.sh [-j N] [-b BUILD_JOBS] [--keep] [name...]
#
#   -j N         ctest parallelism (default 4)
#   -b N         build parallelism (default 5)
#   --keep       keep the scratch tree (its path is printed)
#   name...      only these faults (default: all); --list prints them
#
# A fault whose text is not found is reported "could not apply" and counts as
# a failure of this script, so that the original is never tested in its place;
# a fault that needs code this tree does not have yet is "not applicable".
# Before the faults, the same tests run on the unchanged copy: a fault counts
# as caught only when tests that pass without it fail with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=4
build_jobs=5
keep=0
only=()
while (($#)); do
  case "$1" in
  -j) jobs=$2; shift 2 ;;
  -b) build_jobs=$2; shift 2 ;;
  --keep) keep=1; shift ;;
  --list) only=(--list); shift ;;
  -h | --help) sed -n 2,19p "$0"; exit 0 ;;
  *) only+=("$1"); shift ;;
  esac
done

# name | file | ctest regex | text to find (exactly once) | text to put there
# (Python string literals, so that new lines and quotes need no escaping.)
read -r -d '' FAULTS <<'EOF' || true
push_thread_delivers_nothing | transport/transport.cpp | ^(transport_|drill_close|drill_queue) |
 "    const int size = static_cast<int>(event.size());\n    for (qsizetype i = 0; i < count; ++i)\n        observers[i]->read(" |
 "    const int size = static_cast<int>(event.size());\n    for (qsizetype i = 0; i < count; ++i)\n        if (true) return; else observers[i]->read("
stray_f7_delivered | transport/transport.cpp | ^transport_read |
 "            if (strictStart && lead != 0xF0) {" |
 "            if (strictStart && lead != 0xF0 && lead != 0xF7) {"
observer_skipped | transport/transport.cpp | ^(transport_|midi_transport) |
 "            for (qsizetype i = 0; i < count; ++i) {\n                if (closing.load" |
 "            for (qsizetype i = 1; i < count; ++i) {\n                if (closing.load"
stand_by_never_let_go | transport/push_thread.cpp | ^transport_push_thread |
 "        herald.expecting.store(false, std::memory_order_relaxed); // stalled" |
 "        ; // (a stalled message is never let go)"
input_stamped_a_second_early | platform/midi/jack/jack_backend.cpp | ^jack_transport_test$ |
 "    const MIDITimeStamp at = began + MIDITimeStamp(offset)" |
 "    const MIDITimeStamp at = began - 1'000'000'000u + MIDITimeStamp(offset)"
host_code_run_on_one_cpu | platform/midi/jack/jack_backend.cpp | ^jack_transport_test$ |
 "    }\n    placement.release();\n}" |
 "    }\n}"
packet_lost | transport/mac_midi.cpp | ^(midi_|jack_transport_test$|drill_close) |
 "    while (packets.next(packet)) {" |
 "    if (packets.next(packet)) {"
identity_minted_not_reused | transport/accessor.cpp | ^(midi_|drill_registry) |
 "            if (known < 0)\n                id = vx5::midi::newUuid();" |
 "            if (known < 0 || true)\n                id = vx5::midi::newUuid();"
marshalled_call_on_posting_thread | qtoptserver/marshall.cpp | ^qtoptserver_marshall |
 "    : QEvent(QEvent::Type(NoValue)), m_callback(erase(callback)), m_arg1{}\n{\n    hold(receiver, m_guardedReceiver, m_receiver);\n    handover::posted(this);\n}" |
 "    : QEvent(QEvent::Type(NoValue)), m_callback(erase(callback)), m_arg1{}\n{\n    hold(receiver, m_guardedReceiver, m_receiver);\n    handover::posted(this);\n    process();\n    m_callback = erase(+[](QObject*) {});\n}"
deferred_delete_missed | @DeferredDelete:qtoptserver,platform/host | ^(qtoptserver_|host_) |
 "@line" |
 "        ; // (deferred deletes not processed)"
EOF

# Prints "file<TAB>old<TAB>new<TAB>regex" per fault, after Python decoding.
faults() {
  python3 - "$FAULTS" <<'PY'
import ast, sys
text = sys.argv[1]
entries, cur = [], ""
for line in text.splitlines():
    if line and not line.startswith(" ") and cur:
        entries.append(cur)
        cur = ""
    cur += line
if cur:
    entries.append(cur)
for e in entries:
    name, path, regex, old, new = [p.strip() for p in e.split(" | ")]
    print("\t".join([name, path, regex.strip(),
                     repr(ast.literal_eval(old)), repr(ast.literal_eval(new))]))
PY
}

if [[ ${only[0]:-} == --list ]]; then
  faults | cut -f1,3
  exit 0
fi

# Replaces `old` with `new` in `file`; exit 2 if `old` is not there exactly
# once. A file of the form @WORD:dir,dir means the one line that holds WORD
# in those folders (exit 3 when there is none: not applicable).
apply() {
  python3 - "$@" <<'PY'
import ast, pathlib, sys
scratch, target, old, new = sys.argv[1:5]
old, new = ast.literal_eval(old), ast.literal_eval(new)
if target.startswith("@"):
    word, dirs = target[1:].split(":")
    hits = []
    for d in dirs.split(","):
        for p in sorted((pathlib.Path(scratch) / d).rglob("*.cpp")):
            for i, line in enumerate(p.read_text().splitlines(keepends=True)):
                if word in line and "sendPostedEvents" in line:
                    hits.append((p, i))
    if not hits:
        sys.exit(3)
    if len(hits) != 1:
        sys.exit(2)
    p, i = hits[0]
    lines = p.read_text().splitlines(keepends=True)
    lines[i] = new + "\n"
    p.write_text("".join(lines))
    print(p.relative_to(scratch))
    sys.exit(0)
p = pathlib.Path(scratch) / target
text = p.read_text()
if text.count(old) != 1:
    sys.exit(2)
p.write_text(text.replace(old, new))
print(target)
PY
}

scratch=$(mktemp -d /tmp/vx5-mutants.XXXXXX)
# Some tests run the built programs as another user ("nobody"), who must be
# able to reach them: mktemp makes the folder for its owner alone.
chmod 755 "$scratch"
orig=$scratch/orig
tree=$scratch/tree
if ((keep)); then
  echo "scratch tree: $tree"
else
  trap 'rm -rf "$scratch"' EXIT
fi
# Tracked and new files as they are in the working tree, not the last commit.
mkdir -p "$orig" "$tree"
git ls-files -z -c -o --exclude-standard | xargs -0 cp --parents -t "$orig"
cp -r "$orig/." "$tree"

build() {
  cmake --build "$tree/build" -j "$build_jobs" >"$scratch/build.log" 2>&1
}

echo "== building the scratch tree"
cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX5_BUILD_BENCH=OFF >"$scratch/configure.log" 2>&1
build || { tail -30 "$scratch/build.log"; echo "the unchanged tree does not build"; exit 1; }

# Runs the tests matching `regex`; prints the names of those that failed.
run_tests() {
  local regex=$1 log=$2
  (cd "$tree/build" && GTEST_FAIL_FAST=1 ctest -R "$regex" -j "$jobs" --timeout 300 \
    --output-on-failure >"$log" 2>&1) || true
  { grep -E '^[[:space:]]*[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" | grep -v ' Passed ' |
    sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u | tr '\n' ' '; } || true
}

declare -a report=()
declare -A baselines=()
missed=0
broken=0
while IFS=$'\t' read -r -u 3 name target regex old new; do
  if ((${#only[@]})) && [[ ! " ${only[*]} " == *" $name "* ]]; then
    continue
  fi
  echo "== $name"
  set +e
  changed=$(apply "$tree" "$target" "$old" "$new")
  status=$?
  set -e
  if ((status == 3)); then
    report+=("$name: not applicable (no line for it in this tree)")
    continue
  elif ((status != 0)); then
    report+=("$name: could not apply (its text is not in $target exactly once)")
    broken=1
    continue
  fi
  # The binaries are still those of the unchanged tree here.
  if [[ -z ${baselines[$regex]+set} ]]; then
    baselines[$regex]=$(run_tests "$regex" "$scratch/$name.baseline.log")
  fi
  if [[ -n ${baselines[$regex]} ]]; then
    report+=("$name: NOT TESTED (fails without the fault: ${baselines[$regex]})")
    broken=1
    cp "$orig/$changed" "$tree/$changed"
    continue
  fi
  if ! build; then
    report+=("$name: did not build with the fault ($changed); see below")
    tail -15 "$scratch/build.log"
    broken=1
  else
    failed=$(run_tests "$regex" "$scratch/$name.log")
    if [[ -n $failed ]]; then
      report+=("$name: caught by $failed")
    else
      report+=("$name: MISSED (tests $regex all pass)")
      missed=1
    fi
  fi
  cp "$orig/$changed" "$tree/$changed"
  build || { echo "the restored tree does not build"; exit 1; }
done 3< <(faults)
echo
echo "== planted faults"
printf '%s\n' "${report[@]}"
if ((missed)); then
  echo "some planted faults were missed"
fi
((missed || broken)) && exit 1
exit 0
