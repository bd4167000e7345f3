# Runs the testthat suite against the installed package and ends with one
# summary line; exits non-zero when any expectation failed or errored. Tests
# skipped on CRAN run here; R CMD check runs the suite as CRAN would.
Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "torvalen", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
if (failed > 0) quit(status = 1)
