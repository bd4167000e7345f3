#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (with address and undefined-
# behaviour sanitizers) and runs each for FUZZ_SECONDS seconds (default 60).
# Corpora are kept under build/fuzz so later runs start where earlier ones
# stopped. A crash or a failed invariant stops the run with exit status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -Isrc -Itests/fuzz)

for harness in joint grid lattice ts; do
  case $harness in
    joint) extra=() ;;
    ts) extra=(src/TSLagging.cpp) ;;
    *) extra=(src/SpatialLagging.cpp) ;;
  esac
  clang++ "${flags[@]}" "tests/fuzz/fuzz_$harness.cpp" "${extra[@]}" -o "$out/fuzz_$harness"
  mkdir -p "$out/corpus_$harness"
  log="$out/fuzz_$harness.log"
  if ! "$out/fuzz_$harness" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
       -artifact_prefix="$out/$harness-" "$out/corpus_$harness" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz $harness: FAILED (see $log)"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $harness: ${execs:-?} executions in ${seconds}s, 0 findings"
done
