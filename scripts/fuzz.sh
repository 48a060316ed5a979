#!/usr/bin/env bash
# Runs a fuzzing campaign of every libFuzzer target in fuzz/: builds them
# (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in build-fuzz, then
# runs each target for SECONDS (default 600) on one core, one after another.
# Each target starts from its seed corpus in fuzz/corpus/<target>/ and keeps
# what it finds in build-fuzz/campaign/<target>/ (the seeds stay as they
# are). A failing input is saved as build-fuzz/campaign/<target>/crash-*,
# leak-*, timeout-* or oom-*; the script reports the executions per target
# and exits non-zero when any target found something.
#
#   scripts/fuzz.sh [seconds] [target...]      targets: hocon router maclist ack jsonenc settings wsframe
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-600}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(hocon router maclist ack jsonenc settings wsframe)
fi
JOBS=${JOBS:-$(nproc)}

scripts/install.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORL_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
ninja -C build-fuzz -j "$JOBS" fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for t in "${TARGETS[@]}"; do
  work=build-fuzz/campaign/$t
  mkdir -p "$work/corpus"
  log=$work/fuzz.log
  echo "== fuzz_$t for ${SECONDS_PER_TARGET} s"
  # -timeout: one input taking over 10 s is a finding (a hang);
  # -rss_limit_mb: so is one needing more than 2 GiB.
  if build-fuzz/bin/fuzz_"$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    result=clean
  else
    result="FOUND SOMETHING (see $log)"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  summary+=("fuzz_$t: ${execs:-?} executions, $result")
done
printf '%s\n' "${summary[@]}"
exit "$status"
