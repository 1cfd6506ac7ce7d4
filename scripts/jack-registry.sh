#!/usr/bin/env bash
# libjack keeps a machine-wide registry of at most eight JACK servers in
# /dev/shm, and the entry of a server that was killed stays until a server of
# the same name starts again. When no JACK server runs at all, the registry
# and the servers' leftover shared memory belong to nobody: clear them, so
# that the tests can start servers of their own.
set -u
if pgrep -x jackd >/dev/null 2>&1 || pgrep -x jackdbus >/dev/null 2>&1; then
  exit 0
fi
rm -f /dev/shm/jack-* /dev/shm/jack_* \
  2>/dev/null
exit 0
