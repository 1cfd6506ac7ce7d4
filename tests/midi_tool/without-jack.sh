#!/usr/bin/env bash
# without-jack.sh <vx5-midi>
# A vx5-midi built without JACK says so: asked for JACK it fails and names
# the reason, and its list tells why the in-process service serves.
set -uo pipefail
tool=$1
settings=$(mktemp -d)
trap 'rm -rf "$settings"' EXIT
status=0

err=$("$tool" --settings "$settings" --backend jack list 2>&1 >/dev/null)
code=$?
if [ "$code" -ne 1 ] || [[ "$err" != *"no JACK support; leave out --backend jack"* ]]; then
    echo "--backend jack: status $code, said: $err"
    status=1
fi

out=$("$tool" --settings "$settings" list 2>&1)
code=$?
if [ "$code" -ne 0 ] || [[ "$out" != *"in-process, as this build has no JACK support"* ]]; then
    echo "list: status $code, said: $out"
    status=1
fi
exit $status
