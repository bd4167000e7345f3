#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz through the core tests' CMake
# project (clang, address and undefined-behaviour sanitizers) and runs each
# for FUZZ_SECONDS seconds (default 60). Each run starts from the committed
# seeds in tests/fuzz/corpus/<harness> plus what earlier runs kept under
# build/fuzz. A crash or a failed invariant stops the run with exit status 1.
# Harnesses named as arguments (`bash tools/fuzz.sh ts joint` for fuzz_ts and
# fuzz_joint) run alone; without arguments every one runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
out=build/fuzz
cmake -S tests/cpp -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DTORVALEN_FUZZ=ON >/dev/null
cmake --build "$out" --target fuzzers -j2 >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }

if (($# > 0)); then
  harnesses=("$@")
else
  harnesses=()
  for source in tests/fuzz/fuzz_*.cpp; do
    harness=$(basename "$source" .cpp)
    harnesses+=("${harness#fuzz_}")
  done
fi

for harness in "${harnesses[@]}"; do
  if [[ ! -f tests/fuzz/fuzz_$harness.cpp ]]; then
    echo "fuzz: no harness tests/fuzz/fuzz_$harness.cpp" >&2
    exit 2
  fi
  corpus="$out/corpus_$harness"
  mkdir -p "$corpus"
  seeds="tests/fuzz/corpus/$harness"
  if [[ -d $seeds ]]; then cp "$seeds"/* "$corpus"/; fi
  log="$out/fuzz_$harness.log"
  if ! "$out/fuzz_$harness" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
       -artifact_prefix="$out/$harness-" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz $harness: FAILED (see $log)"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $harness: ${execs:-?} executions in ${seconds}s, 0 findings"
done
