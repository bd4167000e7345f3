# ts_lag() on a database table: lag 1 in time within groups of a 1e6-row
# panel in PostgreSQL (its own server, started as the tests start theirs),
# the result collected, against the same join written by hand and run by
# DBI::dbGetQuery(). torvalen's side also runs its checks of the times in
# the engine (none missing, none repeated), which the hand query skips.
suppressPackageStartupMessages({
  library(dplyr)
  library(dbplyr)
})
source(file.path("tests", "testthat", "helper-db.R"))
if (!requireNamespace("RPostgres", quietly = TRUE) || !nzchar(pg_bin_dir())) {
  cat("bench_db_lag: skipped, RPostgres or PostgreSQL's server programs are missing\n")
} else {
  server <- pg_start()
  con <- pg_connect(server)
  set.seed(1)
  n <- 1e6
  groups <- 1e4
  # Each group's times with gaps: about one time in ten is missing.
  per <- n / groups
  panel <- data.frame(id = rep(seq_len(groups), each = per),
                      t = as.integer(unlist(lapply(seq_len(groups), function(g) sort(sample(1.1 * per, per))))),
                      v = rnorm(n))
  DBI::dbWriteTable(con, "panel", panel)
  DBI::dbExecute(con, "ANALYZE panel")
  x <- tbl(con, "panel")
  hand <- paste("SELECT p.id, p.t, s.v FROM panel AS p",
                "LEFT JOIN panel AS s ON s.id = p.id AND s.t = p.t - 1")
  ours <- function() collect(ts_lag(x, 1, by = "id", time = "t"))
  peer <- function() DBI::dbGetQuery(con, hand)
  sorted <- function(df) as.data.frame(df)[order(df$id, df$t), ]
  stopifnot(identical(`rownames<-`(sorted(ours()), NULL), `rownames<-`(sorted(peer()), NULL)))
  # The same guarantees by hand: the join, after the query that finds a
  # repeated time (the check that costs; the missing-value ones scan with
  # LIMIT 1).
  repeats <- "SELECT id, t, COUNT(*) AS n FROM panel GROUP BY id, t HAVING COUNT(*) > 1 LIMIT 1"
  checked <- function() {
    stopifnot(nrow(DBI::dbGetQuery(con, repeats)) == 0L)
    DBI::dbGetQuery(con, hand)
  }
  compare("ts_lag(tbl_lazy), lag 1 by id in time, 1e6 rows, PostgreSQL", ours,
          list("hand-written LEFT JOIN via DBI::dbGetQuery" = peer,
               "the same, after a hand-written check for repeated times" = checked),
          c("hand-written LEFT JOIN via DBI::dbGetQuery" = 1.2,
            "the same, after a hand-written check for repeated times" = 1.2), times = 5)
  DBI::dbDisconnect(con)
  pg_stop(server)
}
