#!/usr/bin/env bash
# Installs everything, builds twice (warnings as errors; then with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test: unit tests in both builds, every fuzzer for
# 20 s (a third build, with clang), the Debian package installed into a scratch root, then the
# system tests against a real LiveKit server inside a network namespace of their own (vornix-feed
# and the listener page in headless Chromium among them), a short side-by-side benchmark, a soak;
# last, the Windows console program, cross-built, with its unit tests and the client scenarios under
# Wine (scripts/windows-tests.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VORNIX_JOBS:-2}

bash scripts/install-deps.sh
# libsrtp2 with OpenSSL's crypto instead of Debian's NSS build (cached after the first run).
srtp=$(bash scripts/install-srtp.sh)

echo "== build (warnings as errors)"
cmake -S . -B build -G Ninja -DVORNIX_WERROR=ON -DVORNIX_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORNIX_SRTP_PREFIX="$srtp" >/dev/null
cmake --build build -j "$jobs"
echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$jobs"

# Every parser of outside input under libFuzzer for a short while: a crash fails the run.
bash scripts/fuzz.sh 20

echo "== benchmarks (figures only)"
build/bench/vornix-bench --benchmark_min_time=0.2

echo "== Debian package (built with its notices, version and copyright file checked, installed into a scratch root, both programs' help run from there)"
bash scripts/package-test.sh build

echo "== build (sanitizers)"
cmake -S . -B build-asan -G Ninja -DVORNIX_WERROR=ON -DVORNIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DVORNIX_SRTP_PREFIX="$srtp" >/dev/null
cmake --build build-asan -j "$jobs"
echo "== unit tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== system tests"
bash tests/system/run.sh "$root/build"

# The client's own paths once more with the sanitizer build of the program (the minute-long outage
# scenario, the station kit's tests and the lossy-uplink figures of test_red, which add no client
# path, are left to the run above).
echo "== system tests (program built with the sanitizers)"
VORNIX_BIN="$root/build-asan/vornix-publish" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash tests/system/run.sh "$root/build" -m client -k "not never_heals and not test_kit and not test_red"

# The side-by-side benchmark, short (10 s of audio, one round): figures only, it fails only when a
# run breaks. About 70 s once built; the first run also builds the Go publisher (seconds after the
# listener's build, which compiled the same modules; 3 minutes with an empty Go build cache).
echo "== side-by-side benchmark (figures only)"
VORNIX_BUILD_DIR="$root/build" BENCH_ROUNDS=1 bash bench/compare.sh 10

# A short soak: real-time audio and data through three forced recoveries, nothing lost outside
# them, and memory, descriptors and threads flat afterwards (scripts/soak.sh 60 for the long run).
echo "== soak (3 minutes)"
VORNIX_BUILD_DIR="$root/build" bash scripts/soak.sh 3

# The Windows console program: the .exe cross-built with mingw-w64 (dependencies cached outside
# the clone), its unit tests and the client scenarios of the system tests under Wine.
echo "== Windows"
bash scripts/windows-tests.sh "$root/build"
