# Database engines for the tests of the verbs on database tables (dbplyr
# lazy tables). db_backends() lists a function per engine available here,
# each opening a fresh connection; db_copy() uploads a data frame as a table.
# The PostgreSQL server is the tests' own: started on first use in a
# temporary directory, listening on a Unix socket there only, and stopped
# when the tests end (setup-db.R). bench/bench_db_lag.R sources this file
# to start one the same way.

# The folder of PostgreSQL's server programs (initdb, pg_ctl, postgres), or
# "" when none is found: the PATH first, then Debian's versioned folders.
pg_bin_dir <- function() {
  on_path <- Sys.which(c("initdb", "pg_ctl"))
  if (all(nzchar(on_path))) return(dirname(on_path[[1]]))
  found <- Sys.glob("/usr/lib/postgresql/*/bin/initdb")
  if (length(found) == 0L) return("")
  # The highest version, by its number rather than as text.
  versions <- as.numeric(basename(dirname(dirname(found))))
  dirname(found[[which.max(versions)]])
}

# Runs a server program as `user` (NULL: as this process), output to `log`;
# fails with the log's end when the program does.
pg_run <- function(bin, program, args, user, log) {
  command <- file.path(bin, program)
  if (!is.null(user)) {
    args <- c("-u", user, "--", command, args)
    command <- "runuser"
  }
  status <- system2(command, shQuote(args), stdout = log, stderr = log, stdin = "/dev/null")
  if (!identical(status, 0L)) {
    stop(sprintf("%s failed (status %s):\n%s", program, status,
                 paste(utils::tail(readLines(log, warn = FALSE), 20L), collapse = "\n")), call. = FALSE)
  }
}

# Starts a PostgreSQL server of its own: a new cluster in a new temporary
# folder, reached on a Unix socket there only (no TCP). initdb refuses to
# run as root, so as root (as CI runs) the cluster belongs to the
# unprivileged user `postgres` that Debian's package creates (else
# `nobody`). Returns what pg_connect() and pg_stop() need.
pg_start <- function(bin = pg_bin_dir()) {
  if (!nzchar(bin)) stop("PostgreSQL's server programs were not found.", call. = FALSE)
  # Short and outside R's private session folder, which the server's user
  # could not enter: a socket's path holds at most 107 bytes.
  dir <- tempfile("tvpg", tmpdir = "/tmp")
  dir.create(dir, mode = "0700")
  user <- NULL
  if (identical(unname(Sys.info()[["effective_user"]]), "root")) {
    user <- if (system2("id", "postgres", stdout = FALSE, stderr = FALSE) == 0L) "postgres" else "nobody"
    system2("chown", c(user, shQuote(dir)))
  }
  server <- list(bin = bin, dir = dir, data = file.path(dir, "data"), user = user,
                 port = sample(20000:60000, 1L), log = file.path(dir, "server.log"))
  pg_run(bin, "initdb", c("-D", server$data, "-U", "torvalen", "-A", "trust", "-E", "UTF8", "--locale=C",
                          "--no-sync"), user, file.path(dir, "initdb.log"))
  # The port only names the socket file; fsync off, as for a throwaway cluster.
  options <- sprintf("-k %s -p %d -c listen_addresses='' -c fsync=off -c full_page_writes=off", dir, server$port)
  pg_run(bin, "pg_ctl", c("-D", server$data, "-l", server$log, "-o", options, "-w", "-t", "60", "start"), user,
         file.path(dir, "pg_ctl.log"))
  con <- pg_connect(server, "postgres")
  DBI::dbExecute(con, "CREATE DATABASE torvalen_test")
  DBI::dbDisconnect(con)
  server
}

# A connection to database `dbname` of a server from pg_start().
pg_connect <- function(server, dbname = "torvalen_test") {
  # RPostgres's dependencies ask Sys.timezone() as they load, which warns on
  # a machine without systemd; asked once quietly, R keeps its answer.
  suppressWarnings(Sys.timezone())
  DBI::dbConnect(RPostgres::Postgres(), host = server$dir, port = server$port, user = "torvalen", dbname = dbname,
                 timezone = "UTC", timezone_out = "UTC")
}

# Stops the server (immediately: its data is thrown away) and removes its folder.
pg_stop <- function(server) {
  try(pg_run(server$bin, "pg_ctl", c("-D", server$data, "-m", "immediate", "-w", "stop"), server$user,
             file.path(server$dir, "pg_stop.log")), silent = TRUE)
  unlink(server$dir, recursive = TRUE)
}

# The tests' server, started by the first test that connects to it and
# stopped by setup-db.R's teardown. `failed` keeps a start's error, so that
# one failure is not retried by every test.
db_state <- new.env()

pg_shared <- function() {
  if (is.null(db_state$server) && is.null(db_state$failed)) {
    db_state$server <- tryCatch(pg_start(), error = function(e) {
      db_state$failed <- conditionMessage(e)
      NULL
    })
  }
  if (!is.null(db_state$failed)) stop("The tests' PostgreSQL server did not start: ", db_state$failed, call. = FALSE)
  db_state$server
}

pg_stop_shared <- function() {
  if (!is.null(db_state$server)) pg_stop(db_state$server)
  db_state$server <- NULL
}

# Each engine available here, by name: a function of no argument that opens
# a new connection (the caller disconnects it). sqlite always (in memory);
# postgres when RPostgres and the server's programs are found; duckdb when
# its package is installed.
db_backends <- function() {
  engines <- list()
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    engines$sqlite <- function() DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  }
  if (requireNamespace("RPostgres", quietly = TRUE) && nzchar(pg_bin_dir())) {
    engines$postgres <- function() pg_connect(pg_shared())
  }
  if (requireNamespace("duckdb", quietly = TRUE)) {
    engines$duckdb <- function() DBI::dbConnect(duckdb::duckdb(), ":memory:")
  }
  engines
}

# Skips the test unless engine `name` is available, saying why.
skip_if_no_db <- function(name) {
  testthat::skip_if_not_installed("dbplyr")
  why <- switch(name,
    sqlite = if (!requireNamespace("RSQLite", quietly = TRUE)) "RSQLite is not installed",
    postgres = if (!requireNamespace("RPostgres", quietly = TRUE)) "RPostgres is not installed" else
      if (!nzchar(pg_bin_dir())) "PostgreSQL's server programs (initdb, pg_ctl) were not found",
    duckdb = if (!requireNamespace("duckdb", quietly = TRUE)) "duckdb is not installed",
    sprintf("no database engine is called '%s'", name)
  )
  if (!is.null(why)) testthat::skip(why)
}

# Uploads data frame `df` as a new table `name` of connection `con`
# (replacing one of that name) and returns it as a lazy table.
db_copy <- function(con, df, name) {
  DBI::dbWriteTable(con, name, df, overwrite = TRUE)
  dplyr::tbl(con, name)
}
