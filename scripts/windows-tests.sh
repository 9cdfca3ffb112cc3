#!/usr/bin/env bash
# The Windows program's tests, on Linux: the zip's name and contents and the .exe's version
# resource, the unit tests cross-built and run under Wine, then the system tests' client scenarios
# with the .exe under Wine, in the same lo-only network namespace and against the same LiveKit
# server and listener as the Linux program's (tests/system/run.sh; the server and the listener
# come from the Linux build directory, default build/).
#   scripts/windows-tests.sh [linux build dir] [build | run]
# "build" stops after the package's checks (compute only); "run" takes the build as it stands and
# runs the tests under Wine (scripts/test.sh runs the two parts beside other stages); no word: both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VORNIX_JOBS:-2}
linux_build=${1:-build}
part=${2:-all}
case $part in
  all | build | run) ;;
  *) echo "usage: $0 [linux build dir] [build | run]" >&2; exit 2 ;;
esac
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish

stage() { echo "== $1"; stage_start=$SECONDS; }
stage_end() { echo "   ($1: $((SECONDS - stage_start)) s)"; }

if [ "$part" != run ]; then
stage "Windows build (dependencies, program, unit tests, package)"
bash scripts/build-windows.sh --tests
stage_end "Windows build"

# The package: named by the version in CMakeLists.txt, holding exactly the .exe, the texts and the
# example parents in one folder; the .exe's version resource carries the same version.
stage "Windows package"
version=$(sed -n 's/^project(vornix_publish VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=vornix-publish-$version-windows-x64
[ -f "build-windows/$name.zip" ] || { echo "no build-windows/$name.zip" >&2; exit 1; }
expected=$(printf '%s\n' vornix-publish.exe README.md LICENSE.txt THIRD_PARTY_NOTICES.txt \
             $(cd examples && find . -type f | sed 's|^\./|examples/|') | sed "s|^|$name/|" | sort)
listed=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' \
           "build-windows/$name.zip")
if [ "$listed" != "$expected" ]; then
  echo "build-windows/$name.zip holds:" >&2; echo "$listed" >&2
  echo "expected:" >&2; echo "$expected" >&2
  exit 1
fi
# The packed files are the built ones.
python3 - "build-windows/$name.zip" "$name" build-windows/vornix-publish.exe build-windows/THIRD_PARTY_NOTICES <<'PY'
import sys, zipfile
archive, folder, exe, notices = sys.argv[1:]
z = zipfile.ZipFile(archive)
for packed, built in ((f'{folder}/vornix-publish.exe', exe), (f'{folder}/THIRD_PARTY_NOTICES.txt', notices),
                      (f'{folder}/LICENSE.txt', 'LICENSE')):
    if z.read(packed) != open(built, 'rb').read():
        sys.exit(f'{archive}: {packed} differs from {built}')
PY
resource=$(x86_64-w64-mingw32-windres -i build-windows/vornix-publish.exe -O rc)
numbers="${version//./, }, 0"  # windres prints 0.1.0 as "0, 1, 0, 0"
for want in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" "VALUE \"FileVersion\", \"$version\"" \
            "VALUE \"ProductVersion\", \"$version\"" "VALUE \"ProductName\", \"vornix-publish\""; do
  grep -qF "$want" <<<"$resource" || { echo "vornix-publish.exe's version resource lacks $want:" >&2; echo "$resource" >&2; exit 1; }
done
echo "$name.zip: $(stat -c %s "build-windows/$name.zip") bytes, $(wc -l <<<"$listed") files; version resource $version"
stage_end "Windows package"
fi
[ "$part" = build ] && exit 0
for f in build-windows/vornix-publish.exe build-windows/vornix-publish-wine build-windows/CTestTestfile.cmake; do
  [ -e "$f" ] || { echo "no $f: build it first (scripts/windows-tests.sh $linux_build build)" >&2; exit 1; }
done

# Wine's server ends a few seconds after its last process; a test whose process starts in that moment
# loses its connection to it ("wine client error: ... Connection reset by peer") and fails without
# having run. One server kept for all the unit tests removes the race. Its first program starts the
# prefix's services, which live as long as the server and keep that program's output open: that
# program is a warm-up whose output goes nowhere, never a test.
unit_prefix=$cache/wine
stop_unit_server() { WINEPREFIX=$unit_prefix wineserver -k 2>/dev/null || true; }
scripts/wine-run.sh build-windows/vornix-publish.exe --help >/dev/null 2>&1 || true  # makes the prefix once
WINEPREFIX=$unit_prefix wineserver -w  # the server of that run, ending on its own
WINEPREFIX=$unit_prefix wineserver -p
trap stop_unit_server EXIT
scripts/wine-run.sh build-windows/vornix-publish.exe --help >/dev/null 2>&1 || true

stage "Windows unit tests (Wine)"
ctest --test-dir build-windows --output-on-failure -j "$jobs"
stage_end "Windows unit tests"
stop_unit_server
trap - EXIT

# Wine creates the program's sockets in its wineserver, so the system tests use a Wine prefix of
# their own whose wineserver is started inside the test namespace (the prefix is made here, and
# its wineserver stopped, before the namespace exists).
export VORNIX_WINEPREFIX=$cache/wine-system
WINEPREFIX=$VORNIX_WINEPREFIX scripts/wine-run.sh build-windows/vornix-publish.exe --help 2>/dev/null || true
WINEPREFIX=$VORNIX_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$VORNIX_WINEPREFIX wineserver -w 2>/dev/null || true

# The client scenarios: the command line and its platform texts, a join with either kind of token
# and the version it reports, the tone and data received byte for byte, the refused joins' texts,
# the orderly leave, a signalling drop and a server restart recovered.
selection=(
  test_cli
  test_join_publish_and_leave_when_parent_closes
  test_version_in_the_join_request_and_at_debug_level
  test_join_failure_is_reported_and_exits_1
  test_audio_frames_arrive_as_rtp_packets_byte_for_byte
  test_data_frames_arrive_as_reliable_messages_in_order
  test_empty_name_then_orderly_leave_when_parent_closes
  test_refused_join_reports_the_validation_verdict
  test_signalling_fault_is_recovered
  test_signalling_lost_while_publishing
  test_server_killed_and_restarted
)
keyword=$(IFS='|'; echo "${selection[*]}" | sed 's/|/ or /g')
stage "Windows system tests (Wine)"
linux_tools=$(cd "$linux_build" && pwd)  # the parent-side helpers are Linux programs
VORNIX_BIN="$root/build-windows/vornix-publish-wine" VORNIX_PLATFORM=windows \
  OPUS_TONE_FRAMES_BIN="$linux_tools/opus-tone-frames" OPUS_TONE_CHECK_BIN="$linux_tools/opus-tone-check" \
  bash tests/system/run.sh "$linux_build" tests/system/test_cli.py tests/system/test_join.py \
  tests/system/test_media.py tests/system/test_recovery.py -k "$keyword"
stage_end "Windows system tests"
