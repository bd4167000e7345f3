#!/usr/bin/env bash
# The database engines of the tests and benchmarks of the verbs on database
# tables. Debian's (dbplyr, RSQLite, PostgreSQL's server, which the tests
# start for themselves, see tests/testthat/helper-db.R, and libpq to build
# RPostgres) are in tools/setup.sh's list; from CRAN, which Debian does not
# package, RPostgres and the DBI it needs go into the project library
# .cran/extra (git-ignored; the Makefile and tools/run_r_tests.R put it on
# the library path after build/rlib), through the R session's configured
# repositories. Idempotent: returns
# within seconds when everything is present. Called by tools/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p .cran/extra
# Only what is missing, or older than RPostgres needs, is fetched.
R_LIBS="$PWD/.cran/extra" Rscript -e '
lib <- normalizePath(".cran/extra")
.libPaths(c(lib, .libPaths()))
# Read from DESCRIPTION files, without loading: a loaded old DBI would stay.
have <- function(pkg, version = "0") {
  nzchar(system.file(package = pkg)) && utils::packageVersion(pkg) >= version
}
need <- c(if (!have("DBI", "1.2.0")) "DBI", if (!have("RPostgres")) "RPostgres")
if (length(need)) {
  message("setup_db: installing ", paste(need, collapse = ", "), " into .cran/extra")
  utils::install.packages(need, lib = lib, quiet = TRUE, Ncpus = 2L)
  for (pkg in need) if (!have(pkg)) stop("setup_db: ", pkg, " could not be installed")
}
'
echo "setup_db: database engines present"
