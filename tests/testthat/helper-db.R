# Database engines for the tests of verbs on dbplyr lazy tables: SQLite in
# memory (RSQLite), always there when the package is installed.
db_backends <- function() {
  if (!requireNamespace("RSQLite", quietly = TRUE)) return(list())
  list(sqlite = function() DBI::dbConnect(RSQLite::SQLite(), ":memory:"))
}

# Data frame `df` uploaded to `con` as table `name`; returns it as a lazy table.
db_copy <- function(con, df, name) {
  DBI::dbWriteTable(con, name, df)
  dplyr::tbl(con, name)
}

skip_if_no_db <- function(name) {
  testthat::skip_if_not_installed("dbplyr")
  if (!name %in% names(db_backends())) testthat::skip(sprintf("no %s engine here", name))
}
