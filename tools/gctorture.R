# Calls every routine on small inputs with gctorture on, so that an R object
# left unprotected is collected at once and the result (or error) differs
# from the one computed without it. Run by `make test-gctorture`.
suppressPackageStartupMessages(library(torvalen))
call <- function(name, ...) .Call(paste0("_torvalen_", name), ..., PACKAGE = "torvalen")
kernel <- function(name, ...) .Call(get(name, asNamespace("torvalen")), ...)
outcome <- function(f) tryCatch(f(), error = function(e) c(class(e)[[1]], conditionMessage(e)))

chain <- list(2, c(1, 3), c(2, 4), 3)
cases <- list(
  joint = function() call("RcppDiscMat2PFM", matrix(c(3, -1, 3, NaN, -1, 3, 0, 0, 7, 9, 0, 7), 6), 0.5),
  joint_int = function() call("RcppDiscMat2PFM", matrix(1:6, 3), 0),
  joint_err = function() call("RcppDiscMat2PFM", matrix(NA_real_, 2, 2), 0),
  lat_uni = function() call("RcppGenLatticeLagUni", c(10, 20, 30, 40), chain, 2L),
  lat_uni_coerce = function() call("RcppGenLatticeLagUni", 1:4, lapply(chain, as.integer), 1),
  lat_uni_aslist = function() call("RcppGenLatticeLagUni", 1:3, c(2, 3, 1), 1L),
  lat_multi = function() call("RcppGenLatticeLagMulti", cbind(1:4, 4:1), chain, c(1L, -1L)),
  lat_multi_err = function() call("RcppGenLatticeLagMulti", cbind(1:4, 4:1), chain, 1L),
  lat_nb_err = function() call("RcppGenLatticeLagUni", 1:4, list("a", 1, 2, 3), 1L),
  grid_uni = function() call("RcppGenGridLagUni", matrix(c(1:8, NA), 3), 1L),
  grid_multi = function() call("RcppGenGridLagMulti", cbind(1:6, 6:1), c(1L, 0L), 2L),
  grid_multi_err = function() call("RcppGenGridLagMulti", cbind(1:6, 6:1), c(1L, -1L), 2L),
  ts_single = function() call("RcppGenTSLagMultiSingle", matrix(c(TRUE, FALSE, NA, TRUE), 2), 1L),
  ts_multi = function() call("RcppGenTSLagMulti", matrix(1:6, 3), c(0, 2)),
  ts_err = function() call("RcppGenTSLagMulti", 1:3, "a"),
  lattice_kernel = function() list(kernel("tvk_lattice_lag", cbind(1:4, c(4, NA, 2, 1)),
                                          list(2L, c(1, 3), 2:4, 0), c(1L, 0L), FALSE, FALSE, 0L, NULL, NULL),
                                   kernel("tvk_lattice_lag", c(10, 20, 30, 40), chain, 0:2, FALSE, FALSE, 0L, NULL, NULL)),
  lattice_kernel_options = function() list(
    set.seed(3),  # random ties draw from R's generator
    kernel("tvk_lattice_lag", list(c(1L, 2L, 2L, NA), c(TRUE, NA, FALSE, TRUE)), chain, c(2L, 1L),
           TRUE, TRUE, 1L, c(2L, 0L), NULL),
    kernel("tvk_lattice_lag", factor(c("a", "b", "b", "a")), chain, 0:2, FALSE, TRUE, 2L, 2L, NULL)
  ),
  lattice_nb_kernel = function() {
    square <- function(x, y) structure(list(matrix(c(x, x + 1, x + 1, x, x, y, y, y + 1, y + 1, y), 5)),
                                       class = c("XY", "POLYGON", "sfg"))
    shapes <- list(square(0, 0), square(1, 0), square(0, 1), square(5, 5))
    list(kernel("tvk_lattice_nb", shapes, FALSE), kernel("tvk_lattice_nb", shapes, TRUE),
         outcome(function() kernel("tvk_lattice_nb", list(structure(list(matrix(c(0, NaN, 1, 0, 0, 1), 3)),
                                                                    class = c("XY", "POLYGON", "sfg"))), FALSE)))
  },
  lattice_kernel_err = function() list(outcome(function() kernel("tvk_lattice_lag", 1:4, list(2, 1, 4.5, 3), 1L,
                                                                 FALSE, FALSE, 0L, NULL, NULL)),
                                       outcome(function() kernel("tvk_lattice_lag", 1:4, list(2, 1, factor(1), 3), 1L,
                                                                 FALSE, FALSE, 0L, NULL, NULL))),
  shift_types = function() lapply(list(c(TRUE, NA), c(2L, NA), c(a = 1.5, b = NA), c("x", NA), 1i * 1:2,
                                       factor(c("u", NA)), as.raw(1:2)),
                                  function(x) kernel("tvk_shift", x, 2, -1L, NULL, NULL)),
  shift_embed = function() kernel("tvk_shift", c("p", "q", NA), 3, c(-1L, 0L, 2L), "z", c(1L, 1L, 1L)),
  shift_picked = function() kernel("tvk_shift", c(1.5, NA, 3, 4), 2, c(1L, -1L, 0L), NULL, c(2L, 1L, 2L)),
  shift_err = function() kernel("tvk_shift", 1:3, 2, 1L, NULL, NULL),
  row_plan = function() kernel("tvk_row_plan", list(c("a", "b", NA, "a", NA), c(1, -0, NaN, 1, 0)),
                               c(3, 1, 2, 1, 5), c(1L, -2L, 0L), NULL, 0L, NULL),
  row_plan_ties = function() kernel("tvk_row_plan", list(c(1L, 1L, 2L, 1L)), c(4, 4, 1e12, 6), c(0L, 2L),
                                    c(9, 3, 1, 2), 2L, Inf),
  # A latin1 string: NULL, for R to make the strings UTF-8 first.
  row_plan_latin1 = function() {
    latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
    kernel("tvk_row_plan", list(c(2L, 1L, 2L), c("a", latin1, "a")), NULL, 1L, NULL, 0L, NULL)
  },
  row_plan_err = function() kernel("tvk_row_plan", list(c(2L, 1L, 2L)), c(4, 1, 4), 1L, NULL, 0L, NULL),
  periods = function() lapply(0:4, function(u) kernel("tvk_periods", c(-1.5, 0, 19813, 11016), u)),
  periods_err = function() outcome(function() kernel("tvk_periods", 1e300, 2L)),
  joint_kernel = function() {
    table <- kernel("tvk_joint_table", list(c(3, -1, 3, NaN), c(1L, NA, 1L, 2L)), NULL, NULL, 0.5, FALSE, 1L, FALSE)
    a <- kernel("tvk_joint_tally", c(1, 2, NaN, 2, 5, 5, 6, 6), 2, NULL, 1L, NULL,
                list(NULL, list(values = c(5, 6), codes = c(1L, NA), other = 2L)), 1L, FALSE)
    b <- kernel("tvk_joint_tally", c(7, 2, 5, 9), 2, NULL, 1L, a, NULL, 0L, FALSE)
    list(table, a, b, kernel("tvk_joint_merge", a, b, FALSE), kernel("tvk_joint_finish", b, FALSE, 0, TRUE, 0L, FALSE))
  },
  joint_kernel_weighted_sparse = function() {
    listed <- kernel("tvk_joint_table", list(c(3, -1, 3, NaN), c(1L, NA, 1L, 2L)), NULL, c(0.5, 2, 1, 0), 0.25, FALSE,
                     2L, TRUE)
    a <- kernel("tvk_joint_tally", c(1, 2, NaN, 2, 5, 5, 6, 6), 2, c(1, 2.5), 2L, NULL, NULL, 1L, TRUE)
    list(listed, a, kernel("tvk_joint_merge", a, a, TRUE), kernel("tvk_joint_finish", a, TRUE, 0, TRUE, 2L, TRUE),
         kernel("tvk_joint_finish", a, TRUE, 0.5, FALSE, 1L, FALSE))
  },
  joint_kernel_err = function() list(
    outcome(function() kernel("tvk_joint_table", list(c(NA, 1), c(2, NA)), NULL, NULL, 0, FALSE, 0L, FALSE)),
    outcome(function() kernel("tvk_joint_table", rep(list(1:200), 5), NULL, NULL, 0, TRUE, 0L, FALSE)),
    outcome(function() kernel("tvk_joint_table", list(1:2), NULL, c(0, 0), 0, FALSE, 0L, TRUE)),
    outcome(function() kernel("tvk_joint_finish", list(keys = list(c(1, 1)), slots = matrix(1L), counts = 1), FALSE, 0,
                              FALSE, 0L, FALSE))
  ),
  grid_kernel = function() list(kernel("tvk_grid_lag", c(1:11, NA, 13:15, 15:1) + 0.5, c(3L, 5L, 2L, 1L, 1L), c(1L, 2L),
                                       0:1, c(1L, 2L), NULL),
                                kernel("tvk_grid_lag", as.double(1:15), c(5L, 3L, 1L, 1L, 0L), 0:2, c(0L, 0L, 0L),
                                       c(0L, 5L), NULL),
                                local({
                                  into <- kernel("tvk_grid_result", 36)
                                  kernel("tvk_grid_lag", as.double(1:15), c(5L, 3L, 1L, 1L, 0L), 1:2, c(0L, 0L),
                                         c(1L, 2L, 3L), into)
                                  into
                                }),
                                # A matrix's layers read column by column, wrapped.
                                kernel("tvk_grid_lag", c(1:11, NA, 13:15, 15:1) + 0.5, c(3L, 5L, 2L, 0L, 1L),
                                       c(1L, 7L, 2L), c(1L, 0L, 1L), c(0L, 3L), NULL)),
  gather = function() lapply(list(c(x = 1.5, y = NA, z = 2), c("p", NA, "q"), factor(c("u", NA, "u"))),
                             function(x) kernel("tvk_gather", x, list(c(3L, NA, 1L), 2:1), NULL)),
  verbs = function() list(ts_lag(EuStockMarkets[1:5, ], 1), ts_lag(EuStockMarkets[1:5, ], -1:1),
                          ts_lag(ts(cbind(a = c(1.5, 2, 4), b = 3)), 0:1), ts_lag(c(a = 1, b = NA), 1),
                          grid_lag(volcano[1:4, 1:5], 2),
                          lattice_lag(c(a = 1, b = 2, c = 3, d = 4), chain, 1),
                          joint_prob(mtcars[1:8, c("cyl", "am")]),
                          joint_prob(mtcars$cyl[1:8], am = mtcars$am[1:8], w = mtcars$wt[1:8], sparse = TRUE),
                          mutual_info(mtcars$cyl[1:8], mtcars$gear[1:8], given = mtcars$am[1:8], floor = 0.5),
                          entropy(joint_prob(mtcars[1:8, c("cyl", "am")]), given = "am")),
  verbs_frames = function() list(ts_lag(data.frame(a = 1:4, b = c(2, NA, 1, 0)), c(0, 1)),
                                 ts_lag(data.frame(a = c(3, 1, 2)), 0:2),
                                 lattice_lag(c(10, 20, 30, 40), chain, 1:3),
                                 lattice_lag(factor(c("a", "b", "a", NA)), chain, 1:2, modal = TRUE, counts = TRUE),
                                 grid_lag(volcano[1:4, 1:5], 1:2),
                                 joint_prob(data.frame(f = factor(c("b", "a", "b")), s = c("x", NA, "y"),
                                                       d = as.Date("2020-01-01") + c(0, 1, 1)))),
  verb_error_lag = function() ts_lag(1:3, 0.5),
  verb_error_nb = function() lattice_lag(1:4, list(2, NULL, 2, 3), 1)
)

failed <- 0L
for (name in names(cases)) {
  expected <- outcome(cases[[name]])
  gctorture(TRUE)
  seconds <- system.time(got <- outcome(cases[[name]]))[["elapsed"]]
  gctorture(FALSE)
  cat(sprintf("%-16s %6.1fs under gctorture\n", name, seconds))
  if (!identical(got, expected)) {
    failed <- failed + 1L
    cat("gctorture changed the outcome of", name, "\n")
  }
}
cat(sprintf("gctorture: %d passed, %d failed\n", length(cases) - failed, failed))
if (failed > 0L) quit(status = 1)
