#!/usr/bin/env bash
# A long run against the real LiveKit server, in the system tests' network namespace: real-time
# audio and a data message every second, a forced recovery every minute, and the program's
# memory, descriptors and threads sampled every minute (tests/system/soak.py says what fails).
#   scripts/soak.sh [minutes]      (default 3)
# Uses <build dir>/vornix-publish and <build dir>/opus-tone-frames, the build dir being
# $VORNIX_BUILD_DIR or build/; VORNIX_BIN and OPUS_TONE_FRAMES_BIN override the binaries.
# Logs and summary.json go to $VORNIX_SOAK_OUT or <build dir>/soak (emptied first).
# With a sanitizer build, turn AddressSanitizer's quarantine off (ASAN_OPTIONS=quarantine_size_mb=0):
# it holds freed memory back and grows the resident size by about 2 MB a minute, which the memory
# rule would take for a leak.
# Needs root for the namespace and iptables.
set -euo pipefail

minutes=${1:-3}
case $minutes in
  '' | *[!0-9]* | 0) echo "usage: $0 [minutes]   (a whole number, at least 1)" >&2; exit 2 ;;
esac
. "$(dirname "$0")/../tests/system/namespace.sh"
system_setup "${VORNIX_BUILD_DIR:-$(dirname "$0")/../build}"

out=${VORNIX_SOAK_OUT:-$build/soak}
rm -rf "$out"
# The run itself, plus the server's start, the join and the orderly end.
limit=$(( minutes * 60 + 300 ))
status=0
in_test_namespace "$limit" 'python3 tests/system/soak.py --minutes "$1" --out "$2"' "$minutes" "$out" || status=$?
if [ "$status" = 124 ]; then
  echo "soak: stopped after $limit s" >&2
fi
exit "$status"
