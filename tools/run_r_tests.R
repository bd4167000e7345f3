# Runs the testthat suite against the installed package and ends with one
# summary line; exits non-zero when any expectation failed or errored. Tests
# skipped on CRAN run here; R CMD check runs the suite as CRAN would.
# TORVALEN_TEST_FILTER, when set, runs only the test files whose names match
# that regular expression (testthat's `filter`), so that the suite can be
# split between processes (tools/valgrind_check.sh).
# TORVALEN_TEST_STACK, when set, names the library of the stack under test
# (.cran/current, for make test-r-current): each package its STACK record
# lists must load from there at that version, or the run stops before testing
# another stack than it says.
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
stack <- Sys.getenv("TORVALEN_TEST_STACK")
if (nzchar(stack)) {
  listed <- read.dcf(file.path(stack, "STACK"), fields = c("Package", "Version"))
  found <- lapply(listed[, "Package"], find.package, quiet = TRUE)
  from <- vapply(found, function(path) if (length(path)) normalizePath(dirname(path[[1]])) else "nowhere", "")
  have <- vapply(found, function(path) {
    if (length(path)) read.dcf(file.path(path[[1]], "DESCRIPTION"), "Version")[[1]] else ""
  }, "")
  wrong <- from != normalizePath(stack) | have != listed[, "Version"]
  if (any(wrong)) {
    stop("not from the stack in ", stack, ": ",
         paste(sprintf("%s %s (%s)", listed[wrong, "Package"], have[wrong], from[wrong]), collapse = ", "))
  }
}
peers <- c("Rcpp", "terra", "data.table", "collapse", "spdep", "sf", "stars", "xts", "zoo", "RPostgres", "DBI")
cat(sprintf("testthat: torvalen from %s; %s\n", dirname(find.package("torvalen")),
            paste(peers, vapply(peers, function(p) {
              v <- suppressWarnings(utils::packageDescription(p, fields = "Version"))
              if (is.na(v)) "not installed" else v
            }, ""), collapse = ", ")))
filter <- Sys.getenv("TORVALEN_TEST_FILTER")
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "torvalen", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE, filter = if (nzchar(filter)) filter
))
failed <- sum(results$failed) + sum(results$error)
warned <- sum(results$warning)
cat(sprintf("testthat: %d passed, %d failed, %d skipped, %d warnings\n",
            sum(results$passed), failed, sum(results$skipped), warned))
# make test-r and test-r-current set TORVALEN_TEST_WARNINGS=error: a warning
# there (a peer's new one, say) fails the run as a difference between stacks.
if (failed > 0 || (warned > 0 && Sys.getenv("TORVALEN_TEST_WARNINGS") == "error")) quit(status = 1)
