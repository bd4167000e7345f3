# joint_prob(), entropy() and mutual_info() on dbplyr lazy tables: counted in
# the database, equal to the verbs on the collected rows.

# Columns named to break pasted SQL (a quote, a semicolon, a space, letters
# beyond ASCII) or to clash with the query's own counts (`n`, `W_Sum`), and
# values of every kind a database returns: integers, numbers with -0, Inf and NaN,
# strings, logicals (integers in SQLite), with missing values.
db_fixture <- function(rows = 60L) {
  set.seed(11)
  pick <- function(v) sample(v, rows, TRUE)
  data.frame(`größe` = pick(c(3L, 1L, 100000L, NA)), `x"; DROP TABLE panel; --` = pick(c("b", "a", "é", "A b;", NA)),
             n = pick(c(-0, 0, 2.5, Inf, NaN, NA)), W_Sum = pick(c(TRUE, FALSE, NA)), wt = round(runif(rows), 3),
             check.names = FALSE)
}

# Opens `engine` and uploads `df` as table `name`: the lazy table.
open_table <- function(engine, df, name) db_copy(db_backends()[[engine]](), df, name)

# Removes table `name` of lazy table `t`'s connection and closes it.
close_table <- function(t, name) {
  con <- dbplyr::remote_con(t)
  if (DBI::dbExistsTable(con, name)) DBI::dbRemoveTable(con, name)
  DBI::dbDisconnect(con)
}

# What a call gives: its value, or its error's classes and message.
outcome <- function(expr) tryCatch(expr, error = function(e) list(class = class(e), message = conditionMessage(e)))

no_weights <- function(t) dplyr::select(t, -dplyr::all_of("wt"))

for (engine in names(db_backends())) {
  test_that(paste(engine, "- joint tables of a lazy table are those of its rows collected"), {
    skip_if_no_db(engine)
    t <- open_table(engine, db_fixture(), "panel")
    on.exit(close_table(t, "panel"))
    rows <- dplyr::collect(t)
    cases <- list(list(), list(counts = TRUE), list(0.5, counts = TRUE), list(floor = 2, useNA = "ifany"),
                  list(useNA = "always", counts = TRUE), list(sparse = TRUE),
                  list(sparse = TRUE, counts = TRUE, useNA = "ifany"), list(drop = TRUE, floor = 1))
    for (args in cases) {
      label <- deparse(args)
      # Counts of rows, the same bits; probabilities through the same finishing.
      expect_identical(do.call(joint_prob, c(list(no_weights(t)), args)),
                       do.call(joint_prob, c(list(no_weights(rows)), args)), label = label)
    }
    # Sums of weights are summed by the engine, in its order.
    for (args in list(list(w = "wt"), list(w = "wt", counts = TRUE, sparse = TRUE),
                      list(weights = "wt", floor = 0.1, useNA = "ifany"))) {
      db <- do.call(joint_prob, c(list(t), args))
      mem <- do.call(joint_prob, c(list(rows), args))
      expect_equal(db, mem, tolerance = 1e-12, label = deparse(args))
      expect_identical(attributes(db), attributes(mem))
    }
    expect_true(DBI::dbExistsTable(dbplyr::remote_con(t), "panel"))
    expect_identical(DBI::dbListTables(dbplyr::remote_con(t)), "panel")
  })

  test_that(paste(engine, "- entropy and mutual information of a lazy table are those of its rows"), {
    skip_if_no_db(engine)
    t <- open_table(engine, db_fixture(), "panel")
    on.exit(close_table(t, "panel"))
    rows <- dplyr::collect(t)
    quoted <- 'x"; DROP TABLE panel; --'
    xs <- c("größe", quoted)
    expect_identical(entropy(no_weights(t)), entropy(no_weights(rows)))
    expect_identical(entropy(t, given = "W_Sum", w = NULL, floor = 1, useNA = "ifany", base = exp(1)),
                     entropy(rows[c(xs, "n", "wt")], given = rows["W_Sum"], floor = 1, useNA = "ifany", base = exp(1)))
    expect_identical(mutual_info(no_weights(t), y = c("n", "W_Sum")),
                     mutual_info(rows[xs], rows[c("n", "W_Sum")]))
    expect_identical(mutual_info(no_weights(t), y = quoted, given = "W_Sum", useNA = "always", floor = 0.5),
                     mutual_info(rows[c("größe", "n")], rows[quoted], given = rows["W_Sum"], useNA = "always",
                                 floor = 0.5))
    expect_equal(entropy(t, given = "n", w = "wt"), entropy(rows[c(xs, "W_Sum")], given = rows["n"], w = rows$wt),
                 tolerance = 1e-12)
    expect_equal(mutual_info(t, y = "W_Sum", weights = "wt"),
                 mutual_info(rows[c(xs, "n")], rows["W_Sum"], w = rows$wt), tolerance = 1e-12)
  })

  test_that(paste(engine, "- the lazy steps before the count run in the engine: filters, new columns, groups"), {
    skip_if_no_db(engine)
    t <- open_table(engine, db_fixture(), "panel")
    on.exit(close_table(t, "panel"))
    query <- dplyr::filter(t, .data[["größe"]] > 1L)
    query <- dplyr::mutate(query, heavy = wt > 0.5, half = wt / 2)
    query <- dplyr::group_by(dplyr::select(query, dplyr::all_of(c("größe", "heavy", "half"))), heavy)
    rows <- dplyr::collect(query)
    expect_identical(joint_prob(dplyr::select(query, -half), counts = TRUE),
                     joint_prob(as.data.frame(rows)[c("größe", "heavy")], counts = TRUE))
    expect_equal(joint_prob(query, w = "half"), joint_prob(as.data.frame(rows), w = "half"), tolerance = 1e-12)
  })

  test_that(paste(engine, "- tables without rows, or without a row free of missing values, as in memory"), {
    skip_if_no_db(engine)
    empty <- open_table(engine, db_fixture()[0L, ], "nothing")
    on.exit(close_table(empty, "nothing"))
    holes <- open_table(engine, data.frame(a = c(NA, 1, 2), b = c("u", NA, NA)), "holes")
    on.exit(close_table(holes, "holes"), add = TRUE)
    for (t in list(no_weights(empty), holes)) {
      rows <- dplyr::collect(t)
      for (args in list(list(), list(counts = TRUE), list(floor = 1), list(useNA = "ifany", sparse = TRUE))) {
        expect_identical(outcome(do.call(joint_prob, c(list(t), args))),
                         outcome(do.call(joint_prob, c(list(rows), args))), label = deparse(args))
      }
      expect_identical(outcome(entropy(t)), outcome(entropy(rows)))
      expect_identical(outcome(entropy(t, floor = 1, useNA = "always")),
                       outcome(entropy(rows, floor = 1, useNA = "always")))
    }
    expect_identical(outcome(joint_prob(empty, w = "wt")), outcome(joint_prob(dplyr::collect(empty), w = "wt")))
    expect_identical(joint_prob(empty, w = "wt", counts = TRUE),
                     joint_prob(dplyr::collect(empty), w = "wt", counts = TRUE))
  })

  test_that(paste(engine, "- weights are checked as the rows' weights are"), {
    skip_if_no_db(engine)
    df <- db_fixture(8L)
    bad <- list(missing = replace(df$wt, 3L, NA), negative = replace(df$wt, 5L, -1), zero = 0 * df$wt,
                infinite = replace(df$wt, 2L, Inf), huge = rep(1e308, 8L))
    for (case in names(bad)) {
      df$wt <- bad[[case]]
      t <- open_table(engine, df, case)
      rows <- dplyr::collect(t)
      expect_identical(outcome(joint_prob(t, w = "wt")), outcome(joint_prob(rows, w = "wt")), label = case)
      expect_identical(outcome(entropy(t, w = "wt")), outcome(entropy(rows, w = "wt")), label = case)
      close_table(t, case)
    }
  })

  test_that(paste(engine, "- bad arguments are refused, classed, before or without a count"), {
    skip_if_no_db(engine)
    t <- open_table(engine, db_fixture(), "panel")
    on.exit(close_table(t, "panel"))
    rows <- dplyr::collect(t)
    quoted <- 'x"; DROP TABLE panel; --'
    # Those a data frame has too give its messages.
    for (call in alist(joint_prob(X, w = "nope"), joint_prob(X, w = c("wt", "n")), joint_prob(X, dnn = "a"),
                       joint_prob(X, useNA = "maybe"), joint_prob(X, 1, 2), entropy(X, base = 1),
                       entropy(X, unit = "log2"), joint_prob(dplyr::select(X, wt), w = "wt"))) {
      expect_identical(outcome(eval(call, list(X = t))), outcome(eval(call, list(X = rows))), label = deparse(call))
    }
    errors <- list(
      list(quote(joint_prob(t, w = rows$wt)), "w", "must name the column"),
      list(quote(joint_prob(t, w = quoted)), "w", "column of numbers"),
      list(quote(mutual_info(t)), "y", "'y' is missing"),
      list(quote(mutual_info(t, y = rows["n"])), "y", "must name columns of 'x'"),
      list(quote(mutual_info(t, y = "nope")), "y", "names no column 'nope'"),
      list(quote(mutual_info(t, y = "n", given = c("W_Sum", "n"))), "given", "different columns"),
      list(quote(entropy(t, given = "wt", w = "wt")), "given", "names the weights"),
      list(quote(mutual_info(no_weights(t), y = c("größe", quoted), given = c("n", "W_Sum"))), "x",
           "besides the columns"),
      list(quote(joint_prob(dbplyr::lazy_frame(a = 1))), "x", "database connection")
    )
    for (e in errors) {
      err <- expect_error(eval(e[[1L]]), e[[3L]], class = "torvalen_error_bad_input", label = deparse(e[[1L]]))
      expect_identical(err$arg, e[[2L]])
    }
    # Four columns of 150 values: more cells than a dense table holds.
    wide <- as.data.frame(replicate(4L, sample(150L), simplify = FALSE), col.names = c("a", "b", "c", "d"))
    big <- open_table(engine, wide, "wide")
    on.exit(close_table(big, "wide"), add = TRUE)
    expect_error(joint_prob(big), "sparse = TRUE", class = "torvalen_error_too_large")
    expect_identical(joint_prob(big, sparse = TRUE, counts = TRUE), joint_prob(wide, sparse = TRUE, counts = TRUE))
  })

  test_that(paste(engine, "- a failing query is an io error; the verbs write nothing to the database"), {
    skip_if_no_db(engine)
    t <- open_table(engine, db_fixture(), "panel")
    on.exit(close_table(t, "panel"))
    con <- dbplyr::remote_con(t)
    gone <- db_copy(con, data.frame(a = 1), "gone")
    DBI::dbRemoveTable(con, "gone")
    expect_error(joint_prob(gone), "could not count", class = "torvalen_error_io")
    before <- DBI::dbListTables(con)
    joint_prob(t, w = "wt", sparse = TRUE)
    entropy(t, given = "n")
    expect_identical(DBI::dbListTables(con), before)
  })
}
