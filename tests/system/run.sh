#!/usr/bin/env bash
# Runs the system tests against a real LiveKit server, inside a network namespace that has only
# the loopback interface (nothing can leave the machine; STUN/DNS attempts fail at once).
#   tests/system/run.sh <build dir> [pytest args...]
# e.g. tests/system/run.sh build tests/system/test_harness.py   (the harness self-test alone)
#      tests/system/run.sh build -m "not client"                 (no test that needs our client to join)
# Builds (or reuses) the LiveKit server, the test listener and the listener page's library under
# <build dir>, exports VORNIX_BIN=<build dir>/vornix-publish, VORNIX_FEED_BIN, LIVEKIT_SERVER_BIN,
# LK_LISTENER_BIN and LISTENER_PAGE_LIB, and keeps the logs of the last run under
# <build dir>/system-tests. Needs root for the namespace.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build dir> [pytest args...]" >&2
  exit 2
fi
. "$(dirname "$0")/namespace.sh"
build_arg=$1
shift
system_setup "$build_arg"
VORNIX_FEED_BIN=${VORNIX_FEED_BIN:-$build/vornix-feed}
# The listener page's LiveKit client (npm), installed before the namespace cuts the network.
LISTENER_PAGE_LIB=$(bash "$root/web/build.sh" "$build")
export VORNIX_FEED_BIN LISTENER_PAGE_LIB

basetemp="$build/system-tests"
limit=${VORNIX_SYSTEM_TIMEOUT:-1800}
status=0
in_test_namespace "$limit" '
  basetemp=$1
  shift
  paths=tests/system
  for a in "$@"; do case $a in tests/*) paths= ;; esac; done
  py=python3
  "$py" -c "import pytest" 2>/dev/null || py=/usr/bin/python3  # the python3-pytest package
  "$py" -m pytest -q -p no:cacheprovider --basetemp="$basetemp" $paths "$@"
' "$basetemp" "$@" || status=$?
if [ "$status" = 5 ]; then
  echo "system tests: no tests collected"
  status=0
fi
if [ "$status" = 124 ]; then
  echo "system tests: stopped after $limit s" >&2
fi
exit "$status"
