#!/usr/bin/env bash
# Side-by-side benchmark: this program, a publisher on the official LiveKit Go SDK doing the same
# job (bench/peers) and a bare C relay (the floor, bench/floor_relay.c), fed the same frame stream
# one after the other against one LiveKit server in the system tests' network namespace.
#   bench/compare.sh [seconds]        (default 60 s of real-time audio per run)
# Environment: BENCH_ROUNDS (default 3); BENCH_SUBJECTS (default ours,go,floor: which to run, in
# the first round's order; the order rotates by one each round; `plain` adds this program with
# VORNIX_AUDIO_RED=0); VORNIX_BUILD_DIR (default build/) holds vornix-publish
# (VORNIX_BIN overrides it); the logs, table.md and results.json go to <build dir>/bench-compare
# (emptied first). Prints one Markdown table, this program against the floor round by round and
# the audio path's goal lines (pass/miss); bench/compare.py says how each figure is taken.
# Figures never fail the run, the goal lines included: the status is 1 only when a run broke.
# Needs root (the namespace). The goal check on an idle machine:
#   BENCH_SUBJECTS=ours,plain,floor BENCH_ROUNDS=5 bench/compare.sh 20
set -euo pipefail

seconds=${1:-60}
rounds=${BENCH_ROUNDS:-3}
case "$seconds:$rounds" in
  *[!0-9:]* | :* | *: | 0:* | *:0) echo "usage: $0 [seconds]   (whole numbers; BENCH_ROUNDS too)" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/system/namespace.sh"
system_setup "${VORNIX_BUILD_DIR:-$here/../build}"
[ -x "$VORNIX_BIN" ] || { echo "compare: $VORNIX_BIN is missing: build vornix-publish first" >&2; exit 1; }

peers=$(bash "$here/peers/build.sh" "$build")
cache=${VORNIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish}
floor="$cache/bench-floor/$(sha256sum "$here/floor_relay.c" | cut -c1-16)/vornix-floor-relay"
if [ ! -x "$floor" ]; then
  mkdir -p "$(dirname "$floor")"
  cc -O2 -Wall -Wextra -Werror -o "$floor.part.$$" "$here/floor_relay.c"
  mv -f "$floor.part.$$" "$floor"
fi

out="$build/bench-compare"
rm -rf "$out"
# Per run: the join, the stream, the idle phase, the burst, the data, the leave.
subjects=${BENCH_SUBJECTS:-ours,go,floor}
runs=$(( $(tr -cd , <<<"$subjects" | wc -c) + 1 ))
limit=$(( rounds * runs * (seconds + 20 + 90) + 120 ))
status=0
in_test_namespace "$limit" 'python3 bench/compare.py --seconds "$1" --rounds "$2" --out "$3" \
    --ours "$4" --go-publisher "$5/bench-go-publisher" --sink "$5/bench-data-sink" --floor "$6" --livekit "$7" --subjects "$8"' \
  "$seconds" "$rounds" "$out" "$VORNIX_BIN" "$peers" "$floor" "$LIVEKIT_SERVER_BIN" \
  "$subjects" || status=$?
if [ "$status" = 124 ]; then
  echo "compare: stopped after $limit s" >&2
fi
exit "$status"
