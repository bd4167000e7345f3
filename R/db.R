# Helpers for the verbs on database tables (dbplyr lazy tables): the
# engine's name for messages, the columns as R reads them, checks that run
# in the engine and fetch at most one row, and names for the verbs' working
# columns. dbplyr, dplyr and DBI are suggested packages: need_dbplyr()
# loads them first. Identifiers and values reach SQL only through dbplyr's
# verbs and the connection's quoting, never pasted.

need_dbplyr <- function(call) {
  for (pkg in c("dbplyr", "dplyr", "DBI")) need_package(pkg, "A database table", call)
}

# The engine behind lazy table `x`, for messages and for what it can
# translate: "SQLite", "PostgreSQL", "DuckDB", or the connection's class.
db_backend <- function(x) {
  known <- c(SQLiteConnection = "SQLite", PqConnection = "PostgreSQL", PostgreSQLConnection = "PostgreSQL",
             duckdb_connection = "DuckDB")
  class <- class(dbplyr::remote_con(x))[[1L]]
  if (class %in% names(known)) known[[class]] else class
}

# The columns of lazy table `x` as R reads them: a data frame of no rows,
# from one query that returns none.
db_prototype <- function(x) {
  as.data.frame(dplyr::collect(utils::head(dplyr::ungroup(x), 0L)))
}

# The first row of lazy query `q` as a data frame, or NULL when it has
# none: the engine does the work and one row at most comes back.
db_first_row <- function(q) {
  row <- as.data.frame(dplyr::collect(utils::head(q, 1L)))
  if (nrow(row)) row
}

# The values of a row from db_first_row() in columns `cols`, for a message:
# "id = 3, t = 2024-01-05".
db_describe_row <- function(row, cols) {
  paste(vapply(cols, function(col) sprintf("%s = %s", col, format(row[[col]][[1L]])), ""), collapse = ", ")
}

# `n` names for working columns, none of them among `taken` (the table's
# own columns), so a user's column is never overwritten.
db_work_names <- function(n, taken, stem = "tv") {
  prefix <- paste0("..", stem)
  while (any(startsWith(taken, prefix))) prefix <- paste0(prefix, "_")
  paste0(prefix, seq_len(n))
}

# Expressions naming columns, for dbplyr's verbs (which quote them through
# the connection).
db_syms <- function(names) lapply(names, as.name)
