# Tests whose work runs in other R processes (future workers, child R
# sessions) are skipped under valgrind (tools/valgrind_check.sh sets
# TORVALEN_VALGRIND): valgrind watches only this process, where these tests
# mostly wait, many times slower than without it.
skip_under_valgrind <- function() {
  testthat::skip_if(nzchar(Sys.getenv("TORVALEN_VALGRIND")), "the work runs in R processes valgrind does not watch")
}
