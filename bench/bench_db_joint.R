# joint_prob() of a lazy table of 1e7 rows x 3 columns in PostgreSQL (50
# integers, 20 strings, 10 integers) against the same GROUP BY count sent by
# hand with DBI::dbGetQuery() and normalised by prop.table(xtabs()), and the
# memory R allocates for it against the table of counts it returns + 50 MB.
# The server is one of its own, started as the tests start theirs. The
# table is a temporary table of this session, made in the engine
# (generate_series), never in R.
suppressPackageStartupMessages(library(dplyr, warn.conflicts = FALSE))
source(file.path("tests", "testthat", "helper-db.R"))
if (!requireNamespace("RPostgres", quietly = TRUE) || !requireNamespace("dbplyr", quietly = TRUE) ||
      !nzchar(pg_bin_dir())) {
  cat("bench_db_joint: skipped, RPostgres, dbplyr or PostgreSQL's server programs are missing\n")
} else {
  server <- pg_start()
  con <- pg_connect(server)
  DBI::dbExecute(con, "SELECT setseed(0.25)")
  DBI::dbExecute(con, paste(
    "CREATE TEMPORARY TABLE bench_joint AS SELECT floor(random() * 50)::int AS a,",
    "'s' || floor(random() * 20)::int AS b, (i % 10)::int AS c FROM generate_series(1, 10000000) AS i"
  ))
  DBI::dbExecute(con, "ANALYZE bench_joint")
  rows <- tbl(con, "bench_joint")
  ours <- function() joint_prob(rows)
  by_hand <- function() {
    counts <- DBI::dbGetQuery(con, "SELECT a, b, c, COUNT(*) AS n FROM bench_joint GROUP BY a, b, c")
    prop.table(xtabs(as.double(n) ~ a + b + c, counts))
  }
  result <- ours()
  stopifnot(isTRUE(all.equal(c(unclass(result)), c(unclass(by_hand())), check.attributes = FALSE)))
  compare("joint_prob(tbl), 1e7 x 3, PostgreSQL", ours, list("GROUP BY by hand + prop.table" = by_hand),
          c("GROUP BY by hand + prop.table" = 1.2), times = 5)
  mb <- function(bytes) as.numeric(bytes) / 2^20
  allocated <- mb(sum(bench::bench_memory(ours())$mem_alloc))
  record("joint_prob(tbl) R memory (MB)", "its table of counts + 50 MB", allocated,
         mb(utils::object.size(result)) + 50, 1)
  DBI::dbExecute(con, "DROP TABLE bench_joint")
  DBI::dbDisconnect(con)
  pg_stop(server)
}
