#!/usr/bin/env bash
# Runs the R test suite (or the R script given as argument) under valgrind's
# memcheck:
#   R -d "valgrind --tool=memcheck ..." --vanilla -f "$script"
# and fails when any error report has a frame in the package: its shared
# library or one of its sources (R's own code may report errors that are not
# ours). Tests whose work runs in other R processes skip themselves here
# (TORVALEN_VALGRIND): valgrind would not watch that work.
set -euo pipefail
cd "$(dirname "$0")/.."
script=${1:-tools/run_r_tests.R}
log=build/valgrind.log
ours_re='torvalen(_kernels)?\.so|(SpatialLagging|Contiguity)\.(cpp|h)|(Shifting|RowPlans|Calendar|JointCounting)\.(cpp|h)|pfmutils\.h|rcpp_[a-z_]+\.(cpp|h)|init\.cpp|(shift|row_plan|periods|grid|lattice|lattice_nb|joint|kernel_support)\.(cpp|h)'
mkdir -p build
TORVALEN_VALGRIND=1 R -d "valgrind --tool=memcheck --track-origins=yes --num-callers=30 --log-file=$log" \
  --vanilla -f "$script" >build/valgrind.out 2>&1 || { tail -n 30 build/valgrind.out; exit 1; }
grep -E '^[a-z]+: [0-9]+ passed' build/valgrind.out || true
# Error reports are blocks of lines separated by a bare "==pid==" line.
ours=$(awk -v re="$ours_re" '/^==[0-9]+== $/ { if (block ~ re) n++; block = ""; next }
            { block = block "\n" $0 }
            END { if (block ~ re) n++; print n + 0 }' "$log")
summary=$(grep -h 'ERROR SUMMARY' "$log" | tail -n 1)
echo "valgrind: ${summary#*== }; in torvalen: $ours"
if [ "$ours" -ne 0 ]; then
  awk -v re="$ours_re" '/^==[0-9]+== $/ { if (block ~ re) print block; block = ""; next }
       { block = block "\n" $0 }' "$log" | head -n 80
  exit 1
fi
