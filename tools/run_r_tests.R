# Runs the testthat suite against the installed package and ends with one
# summary line; exits non-zero when any expectation failed or errored. Tests
# skipped on CRAN run here; R CMD check runs the suite as CRAN would.
# TORVALEN_TEST_FILTER, when set, runs only the test files whose names match
# that regular expression (testthat's `filter`), so that the suite can be
# split between processes (tools/valgrind_check.sh).
Sys.setenv(NOT_CRAN = "true")
# The project library of packages Debian does not have (tools/setup_db.sh)
# goes right after the package's own when the caller's R_LIBS left it out,
# there and in R_LIBS, which child processes read.
extra <- normalizePath(".cran/extra", mustWork = FALSE)
if (dir.exists(extra) && !extra %in% normalizePath(.libPaths())) {
  libs <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1L]]
  Sys.setenv(R_LIBS = paste(append(libs, extra, after = min(1L, length(libs))), collapse = ":"))
  .libPaths(c(.libPaths()[1L], extra, .libPaths()[-1L]))
}
filter <- Sys.getenv("TORVALEN_TEST_FILTER")
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "torvalen", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE, filter = if (nzchar(filter)) filter
))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
if (failed > 0) quit(status = 1)
