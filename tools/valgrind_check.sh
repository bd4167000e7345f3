#!/usr/bin/env bash
# Runs the R test suite (or the R script given as argument) under valgrind's
# memcheck:
#   R -d "valgrind --tool=memcheck ..." --vanilla -f "$script"
# and fails when any error report has a frame in the package: its shared
# library or one of its sources (R's own code may report errors that are not
# ours). Tests whose work runs in other R processes skip themselves here
# (TORVALEN_VALGRIND): valgrind would not watch that work.
#
# The suite runs as two processes at once, each on part of the test files
# (memcheck is single-threaded, so this halves the wall time on two cores);
# the parts are balanced by their time under memcheck. Origins of
# uninitialised values are not tracked, which makes memcheck much faster and
# finds the same errors; VALGRIND_ORIGINS=1 tracks them when an error needs
# explaining.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
rm -f build/valgrind-*.log build/valgrind-*.out
origins=$([ "${VALGRIND_ORIGINS:-0}" = 1 ] && echo "--track-origins=yes" || true)
ours_re='torvalen(_kernels)?\.so|(SpatialLagging|Contiguity)\.(cpp|h)|(Shifting|RowPlans|Calendar|JointCounting|Parallel|ParallelShifts|GroupShifts)\.(cpp|h)|pfmutils\.h|rcpp_[a-z_]+\.(cpp|h)|init\.cpp|(shift|row_plan|periods|grid|lattice|lattice_nb|joint|kernel_support|threads|group_keys)\.(cpp|h)'

# One memcheck run: label, script, and the test-file filter (may be empty).
memcheck() {
  TORVALEN_VALGRIND=1 TORVALEN_TEST_FILTER="$3" \
    R -d "valgrind --tool=memcheck $origins --num-callers=30 --log-file=build/valgrind-$1.log" \
    --vanilla -f "$2" >"build/valgrind-$1.out" 2>&1
}

if [ $# -gt 0 ]; then
  memcheck script "$1" "" || { tail -n 30 build/valgrind-script.out; exit 1; }
else
  # The heaviest files under memcheck in one part, the rest in the other.
  heavy='grid-lag-raster|bad-input|joint-prob-raster|information'
  rest=$(ls tests/testthat/test-*.R | sed 's|.*/test-||; s|\.R$||' | grep -Evx "$heavy" | paste -sd'|' -)
  memcheck a tools/run_r_tests.R "^($heavy)\$" & a=$!
  memcheck b tools/run_r_tests.R "^($rest)\$" & b=$!
  status=0
  wait "$a" || { tail -n 30 build/valgrind-a.out; status=1; }
  wait "$b" || { tail -n 30 build/valgrind-b.out; status=1; }
  [ "$status" -eq 0 ] || exit 1
fi
grep -hE '^[a-z]+: [0-9]+ passed' build/valgrind-*.out || true

# Error reports are blocks of lines separated by a bare "==pid==" line.
blocks() {
  awk -v re="$ours_re" -v print_them="$1" '
    /^==[0-9]+== $/ { if (block ~ re) { n++; if (print_them) print block }; block = ""; next }
    { block = block "\n" $0 }
    END { if (block ~ re) { n++; if (print_them) print block }; if (!print_them) print n + 0 }' build/valgrind-*.log
}
ours=$(blocks 0)
for log in build/valgrind-*.log; do
  summary=$(grep -h 'ERROR SUMMARY' "$log" | tail -n 1)
  echo "valgrind ($log): ${summary#*== }"
done
echo "valgrind: errors in torvalen: $ours"
if [ "$ours" -ne 0 ]; then
  blocks 1 | head -n 80
  exit 1
fi
