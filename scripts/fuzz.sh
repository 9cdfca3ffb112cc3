#!/usr/bin/env bash
# Builds the fuzzers (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each one for a while, starting from its seed corpus in fuzz/corpus/<target>; VORNIX_FUZZ_PARALLEL
# of them at a time (default VORNIX_JOBS, 2: one per core; each fuzzer is one process on one core).
#   scripts/fuzz.sh [seconds per target, default 20] [target ...]
# Fails when a fuzzer finds a crash, a leak, undefined behaviour or a time-out; the input that did it
# is kept under <build>/fuzz/artifacts/<target>/ (re-run it: <build>/fuzz/<target>_fuzzer <file>).
# Inputs a run finds are kept in <build>/fuzz/work/<target>, so later runs go on from them; the
# checked-in seeds are never touched. Prints executions, speed and coverage per target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-20}
shift || true
jobs=${VORNIX_JOBS:-2}
parallel=${VORNIX_FUZZ_PARALLEL:-$jobs}
build=${VORNIX_FUZZ_BUILD:-$root/build-fuzz}

bash scripts/install-deps.sh

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzzer.cpp; do
    t=${f#fuzz/}
    targets+=("${t%_fuzzer.cpp}")
  done
fi

echo "== build (fuzzers)"
# Debug keeps the assertions on; line tables are all a crash's report uses.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVORNIX_FUZZ=ON -DVORNIX_TESTS=OFF \
  -DVORNIX_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build "$build" -j "$jobs" --target vornix-fuzzers

# Inputs longer than the usual 4 KiB: a frame stream must get past the reader's 64 KiB buffer, and
# the server's descriptions and join responses run to several KiB.
max_len() {
  case $1 in
    frame_stream) echo 140000 ;;
    sdp | signal | session) echo 32768 ;;
    *) echo 4096 ;;
  esac
}

for t in "${targets[@]}"; do
  [ -x "$build/fuzz/${t}_fuzzer" ] || { echo "fuzz: no fuzzer named $t" >&2; exit 2; }
done

# One target: its run's output into <build>/fuzz/<target>.log, its exit status into .status beside it.
fuzz_one() {
  local t=$1
  local work="$build/fuzz/work/$t" artifacts="$build/fuzz/artifacts/$t" log="$build/fuzz/$t.log"
  mkdir -p "$work" "$artifacts" "fuzz/corpus/$t"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  local status=0
  "$build/fuzz/${t}_fuzzer" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${dict[@]}" >"$log" 2>&1 || status=$?
  echo "$status" > "$log.status"
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true  # each run's status is in its .status file
    running=$((running - 1))
  fi
  echo "== fuzz $t (${seconds} s)"
  rm -f "$build/fuzz/$t.log.status"
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

failed=()
summary=()
for t in "${targets[@]}"; do
  log="$build/fuzz/$t.log"
  artifacts="$build/fuzz/artifacts/$t"
  status=$(cat "$log.status" 2>/dev/null || echo "no status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
  line=$(printf '%-14s %10s execs %7s/s  cov %5s  ft %6s  corpus %-12s rss %s MB' \
    "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}")
  if [ "$status" != 0 ]; then
    line="$line  FAILED (exit $status)"
    failed+=("$t")
    echo "-- $t failed; the end of its log ($log):"
    tail -40 "$log"
    ls -1 "$artifacts"
  fi
  summary+=("$line")
done

echo "== fuzz summary (${seconds} s each)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}" >&2
  exit 1
fi
