#!/usr/bin/env bash
# Runs the system tests against a real LiveKit server, inside a network namespace that has only
# the loopback interface (nothing can leave the machine; STUN/DNS attempts fail at once).
#   tests/system/run.sh <build dir> [pytest args...]
# e.g. tests/system/run.sh build tests/system/test_harness.py   (the harness self-test alone)
#      tests/system/run.sh build -m "not client"                 (no test that needs our client to join)
# Builds (or reuses) the LiveKit server and the test listener under <build dir>, exports
# VORNIX_BIN=<build dir>/vornix-publish, LIVEKIT_SERVER_BIN and LK_LISTENER_BIN, and keeps the
# logs of the last run under <build dir>/system-tests. Needs root for the namespace.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build dir> [pytest args...]" >&2
  exit 2
fi
. "$(dirname "$0")/namespace.sh"
build_arg=$1
shift
system_setup "$build_arg"

basetemp="$build/system-tests"
limit=${VORNIX_SYSTEM_TIMEOUT:-1800}
status=0
in_test_namespace "$limit" '
  basetemp=$1
  shift
  paths=tests/system
  for a in "$@"; do case $a in tests/*) paths= ;; esac; done
  python3 -m pytest -q -p no:cacheprovider --basetemp="$basetemp" $paths "$@"
' "$basetemp" "$@" || status=$?
if [ "$status" = 5 ]; then
  echo "system tests: no tests collected"
  status=0
fi
if [ "$status" = 124 ]; then
  echo "system tests: stopped after $limit s" >&2
fi
exit "$status"
