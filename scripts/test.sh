#!/usr/bin/env bash
# Installs everything, builds and runs every test: unit tests in the warnings-as-errors build and in
# a clang build with AddressSanitizer and UndefinedBehaviorSanitizer, every fuzzer for 20 s (a third
# build, with clang), the micro-benchmarks' figures, the Debian package installed into a scratch
# root, the system tests against a real LiveKit server inside a network namespace of their own
# (vornix-feed and the listener page in headless Chromium among them), the client's system tests
# once more with the sanitizer build, a short side-by-side benchmark, a soak, and the Windows
# console program, cross-built, with its unit tests and the client scenarios under Wine.
#
# The stages run on two tracks beside each other, so that the time the real-time stages wait on
# the clock is the time the compiling stages use the cores:
#   real time  the program's build, the Go and npm tools the tests use and the Debian packages only
#              the tests and the Windows build need (the three beside each other), then
#              the system tests, the side-by-side benchmark, the soak, the client's system tests
#              with the sanitizer build, the Windows tests under Wine, the micro-benchmarks;
#   compute    (at nice 10, so that the real-time stages keep the cores they ask for) the sanitizer
#              build beside the Windows libraries and build (at nice 15), then the rest of the first
#              build, the unit tests of both builds, the Debian package, the fuzzers two at a time.
# A real-time stage that needs a build of the other track waits for it. Each stage's output goes
# to test-logs/<stage>.log and is printed whole, with the stage's wall time, when the stage ends;
# test-logs/stages.tsv and the table at the end hold the times. The first failing stage fails the
# run; the stages not yet started are then skipped, the running ones end on their own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VORNIX_JOBS:-2}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish
logs=$root/test-logs
export root jobs cache logs
rm -rf "$logs"
mkdir -p "$logs"
t0=$SECONDS

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
# The seconds of processor time in a file of `times` (two lines of "1m2.500s 0m0.250s"), whole.
cpu_seconds() {
  [ -s "$1" ] || { echo -; return; }
  tr ' ' '\n' <"$1" | sed -n 's/^\([0-9]*\)m\([0-9.]*\)s$/\1 \2/p' | awk '{ t += $1 * 60 + $2 } END { printf "%d", t + 0.5 }'
}

# stage <name> <command...>: runs the command (a function or a program) with its output into the
# stage's log, then prints the log under a lock (two stages' logs never mix) with the wall time.
# Returns the command's status; skips the stage when another one has failed already.
stage() {
  local name=$1
  shift
  local slug
  slug=$(tr -cs 'A-Za-z0-9' '-' <<<"${name,,}" | sed 's/^-*//; s/-*$//')
  local log=$logs/$slug.log start=$SECONDS status=0
  if [ -e "$logs/.failed" ]; then
    echo "== $name: skipped (a stage before it failed)"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$((start - t0))" "-" "skipped" "-" >>"$logs/stages.tsv"
    return 1
  fi
  echo "-- $name: started at $(clock $((start - t0)))"
  # A shell of its own, so that the command keeps `set -e` (a function called on the left side of
  # `||` would not); the stages' functions and variables are exported.
  # `times` on the way out: the processor time (user + system) of the stage's shell and of every
  # process it waited for, the figure that says what a stage costs beside the others.
  bash -c 'set -euo pipefail; trap "times >\"\$0.cpu\"" EXIT; "$@"' "$log" "$@" >"$log" 2>&1 </dev/null &
  wait $! || status=$?
  local took=$((SECONDS - start)) cpu
  cpu=$(cpu_seconds "$log.cpu")
  [ "$status" = 0 ] || touch "$logs/.failed"
  {
    flock 9
    echo "== $name"
    cat "$log"
    if [ "$status" = 0 ]; then
      echo "== $name: passed in $(clock "$took") (at $(clock $((SECONDS - t0))))"
    else
      echo "== $name: FAILED (exit $status) after $(clock "$took"); its log: ${log#"$root"/}"
    fi
  } 9>>"$logs/.print-lock"
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$((start - t0))" "$took" "$([ "$status" = 0 ] && echo passed || echo "FAILED ($status)")" \
    "$cpu" >>"$logs/stages.tsv"
  return "$status"
}

# One track tells the other that a build is ready; the other waits for it, and gives up when the
# first track has ended without it.
ready() { touch "$logs/.ready-$1"; }
await() {  # await <build> <track that makes it>
  until [ -e "$logs/.ready-$1" ]; do
    if [ -e "$logs/.ended-$2" ]; then
      echo "== waiting for $1: the $2 track ended without it" >&2
      touch "$logs/.failed"
      return 1
    fi
    sleep 2
  done
}

install_srtp() { bash scripts/install-srtp.sh | tee "$logs/.srtp-prefix"; }

# The tools the real-time stages use, built once here, cached outside the clone where they can be:
# the LiveKit server, the test listener, the listener page's library (npm), the benchmark's Go peers.
prepare_tools() {
  bash scripts/install-livekit.sh "$cache/livekit"
  bash tools/listener/build.sh build
  bash web/build.sh build
  bash bench/peers/build.sh build
}

# The first build: what the system tests run (the program, vornix-feed, the tone helpers); the
# compute track builds the rest of it (unit tests, benchmarks, man pages, notices).
build_program() {
  cmake -S . -B build -G Ninja -DVORNIX_WERROR=ON -DVORNIX_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNIX_SRTP_PREFIX="$srtp" >/dev/null
  cmake --build build -j "$jobs" --target vornix-publish vornix-feed opus-tone-frames opus-tone-check
}
build_rest() { cmake --build build -j "$jobs"; }
# With clang: it builds this configuration in about half of g++'s processor time (Beast's
# templates under AddressSanitizer above all), and its sanitizer runtimes are the fuzzers' too.
# Line tables are all the sanitizers' reports use (function, file and line of every frame).
build_asan() {
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DVORNIX_WERROR=ON -DVORNIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVORNIX_SRTP_PREFIX="$srtp" >/dev/null
  cmake --build build-asan -j "$jobs"
}
unit_tests() { ctest --test-dir build --output-on-failure -j "$jobs"; }
unit_tests_asan() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

system_tests() { bash tests/system/run.sh "$root/build"; }
# The client's own paths once more with the sanitizer build of the program (the minute-long outage
# scenario, the station kit's tests and the lossy-uplink figures of test_red, which add no client
# path, are left to the run above).
system_tests_asan() {
  VORNIX_BIN="$root/build-asan/vornix-publish" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    bash tests/system/run.sh "$root/build" -m client -k "not never_heals and not test_kit and not test_red"
}
# The side-by-side benchmark, short (10 s of audio, one round): figures only, it fails only when a
# run breaks.
side_by_side() { VORNIX_BUILD_DIR="$root/build" BENCH_ROUNDS=1 bash bench/compare.sh 10; }
# A short soak: real-time audio and data through three forced recoveries, nothing lost outside
# them, and memory, descriptors and threads flat afterwards (scripts/soak.sh 60 for the long run).
soak() { VORNIX_BUILD_DIR="$root/build" bash scripts/soak.sh 3; }

realtime_track() {
  trap 'touch "$logs/.ended-realtime"' EXIT
  stage "tools: LiveKit server, test listener, listener page, benchmark peers" prepare_tools &
  local tools=$!
  # The packages only the tests and the Windows build use, installed while the builds run.
  { stage "Debian packages: the tests' and the Windows build's" bash scripts/install-deps.sh all && ready packages; } &
  local packages=$!
  local status=0
  stage "build (warnings as errors): the programs" build_program || status=1
  wait "$packages" || status=1
  wait "$tools" || status=1
  [ "$status" = 0 ] || return 1
  ready program
  stage "system tests" system_tests
  # The two that need only the first build come first, so that the sanitizer build has time to end.
  stage "side-by-side benchmark (figures only)" side_by_side
  stage "soak (3 minutes)" soak
  await asan compute
  stage "system tests (program built with the sanitizers)" system_tests_asan
  await windows compute
  stage "Windows tests (Wine): unit tests, client scenarios" bash scripts/windows-tests.sh "$root/build" run
  # Figures only, from whatever cores the fuzzers leave: here rather than on the compute track,
  # whose stages are the longer chain.
  await rest compute
  stage "benchmarks (figures only)" build/bench/vornix-bench --benchmark_min_time=0.2
}

compute_track() {
  trap 'touch "$logs/.ended-compute"' EXIT
  renice -n 10 -p "$BASHPID" >/dev/null
  # The .exe, cross-built with mingw-w64 (its libraries cached outside the clone), its unit tests,
  # its zip checked; the tests under Wine are the other track's. Beside the sanitizer build, at a
  # lower priority still: it takes what that build leaves of the cores (its last, largest units
  # compile alone), while the sanitizer build, which the other track needs first, keeps the rest.
  (
    renice -n 15 -p "$BASHPID" >/dev/null
    await packages realtime
    stage "Windows libraries" bash scripts/install-windows-deps.sh
    stage "Windows build and package" bash scripts/windows-tests.sh "$root/build" build
    ready windows
  ) &
  local windows=$! status=0
  stage "build (sanitizers)" build_asan && ready asan || status=1
  wait "$windows" || status=1
  [ "$status" = 0 ] || return 1
  await program realtime
  stage "build (warnings as errors): the rest" build_rest
  ready rest
  stage "unit tests" unit_tests
  # Built with its notices, version and copyright file checked, installed into a scratch root,
  # both programs' help run from there.
  stage "Debian package" bash scripts/package-test.sh build
  stage "unit tests (sanitizers)" unit_tests_asan
  # Every parser of outside input under libFuzzer for 20 s, two at a time: a crash fails the run.
  stage "fuzzers (20 s each)" bash scripts/fuzz.sh 20
}

export -f install_srtp prepare_tools build_program build_rest build_asan unit_tests unit_tests_asan \
  system_tests system_tests_asan side_by_side soak

stage "Debian packages: the builds'" bash scripts/install-deps.sh build
# libsrtp2 with OpenSSL's crypto instead of Debian's NSS build (cached after the first run).
stage "libsrtp2 with OpenSSL" install_srtp
srtp=$(tail -n 1 "$logs/.srtp-prefix")
export srtp

compute_track &
compute=$!
realtime_track &
realtime=$!
status=0
wait "$realtime" || status=1
wait "$compute" || status=1

echo
echo "== stages (wall time; processor time, user + system; started at, from the start of the run)"
sort -s -t $'\t' -k2,2n "$logs/stages.tsv" | while IFS=$'\t' read -r name started took result cpu; do
  slug=$(tr -cs 'A-Za-z0-9' '-' <<<"${name,,}" | sed 's/^-*//; s/-*$//')
  # The test runners' closing lines: ctest's count, pytest's summary.
  closing=$(grep -hE '^[0-9]+% tests passed|tests failed out of|^=* ?[0-9]+ (passed|failed).* in [0-9.]+s' \
              "$logs/$slug.log" 2>/dev/null | tail -n 1 || true)
  [ "$took" = - ] && took_text=- || took_text=$(clock "$took")
  [ "$cpu" = - ] && cpu_text=- || cpu_text="cpu $(clock "$cpu")"
  printf '%-70s %6s  %10s  at %6s  %s%s\n' "$name" "$took_text" "$cpu_text" "$(clock "$started")" "$result" \
    "${closing:+  ($closing)}"
done
echo "== whole run: $(clock $((SECONDS - t0))); processor time of the stages: \
$(clock "$(awk -F '\t' '$5 ~ /^[0-9]+$/ { t += $5 } END { print t + 0 }' "$logs/stages.tsv")")"
if [ "$status" != 0 ] || [ -e "$logs/.failed" ]; then
  echo "== FAILED: $(awk -F '\t' '$4 != "passed" { printf "%s%s", sep, $1; sep = "; " }' "$logs/stages.tsv")" >&2
  exit 1
fi
