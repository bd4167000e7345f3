# Joint probability table of 1e6 rows x 3 columns with 10 categories each (one
# column non-integral), floor 0, against table(), a data.table group count and
# collapse's hash count of the same rows.
suppressPackageStartupMessages(library(data.table))
set.seed(1)
n <- 1e6
a <- sample(1:10, n, TRUE) + 0
b <- sample(1:10, n, TRUE) + 0.5
c <- sample(1:10, n, TRUE) + 0
m <- cbind(a, b, c)
dt <- data.table(a = a, b = b, c = c)
df <- data.frame(a = a, b = b, c = c)

ours <- function() .Call("_torvalen_RcppDiscMat2PFM", m, 0, PACKAGE = "torvalen")
peers <- list(
  "prop.table(table())" = function() prop.table(table(a, b, c)),
  "data.table count" = function() {
    counts <- dt[, .N, by = .(a, b, c)]
    counts[, p := N / sum(N)]
  },
  "data.table count, 1 thread" = on_one_thread("data.table", function() {
    counts <- dt[, .N, by = .(a, b, c)]
    counts[, p := N / sum(N)]
  }),
  "collapse::fcount()" = function() collapse::fcount(df)
)
stopifnot(all.equal(c(ours()), c(unclass(peers[["prop.table(table())"]]()))))
compare("joint table, 1e6 x 3, 10 categories", ours, peers,
        c("prop.table(table())" = 0.1, "data.table count" = 0.5, "collapse::fcount()" = 1.0))

# The verb as users call it: numeric columns, then a factor, a logical with
# missing values and a character column, against collapse's cross table.
stopifnot(isTRUE(all.equal(joint_prob(df), prop.table(table(df)))))
compare("joint_prob(data.frame), 1e6 x 3 numeric", function() joint_prob(df),
        list("collapse::qtab() / n" = function() collapse::qtab(df$a, df$b, df$c) / n,
             "prop.table(table(df))" = function() prop.table(table(df))),
        c("collapse::qtab() / n" = 0.75, "prop.table(table(df))" = 0.05))
# Class midpoints (1.5, 2.5, ...): no column is whole numbers, so every one is
# hashed and labelled from its values.
mids <- data.frame(a = sample(1:10, n, TRUE) + 0.5, b = sample(1:20, n, TRUE) - 0.5,
                   c = sample(1:5, n, TRUE) * 2 + 0.5)
stopifnot(isTRUE(all.equal(joint_prob(mids), prop.table(table(mids)))))
compare("joint_prob(data.frame), 1e6 x 3 midpoints", function() joint_prob(mids),
        list("collapse::qtab() / n" = function() collapse::qtab(mids$a, mids$b, mids$c) / n),
        c("collapse::qtab() / n" = 0.75), times = 21)
kinds <- data.frame(f = factor(sample(letters, n, TRUE)), l = sample(c(TRUE, FALSE, NA), n, TRUE),
                    s = sample(c("x", "y", "z"), n, TRUE), stringsAsFactors = FALSE)
# Calls of 20-30 ms move by several ms from run to run: more runs for the median.
compare("joint_prob(data.frame), 1e6: factor, logical, character", function() joint_prob(kinds),
        list("collapse::qtab() / n" = function() collapse::qtab(kinds$f, kinds$l, kinds$s) / n),
        c("collapse::qtab() / n" = 1.0), times = 21)

# The shapes joint_prob() is held to at 1e7 rows, each named in its row:
# three factors, three columns of non-whole numbers (class midpoints, found
# by hashing), and a factor, a logical with missing values and a character
# column (coded in R before the kernel counts them).
n <- 1e7
factors <- data.frame(a = factor(sample(letters[1:10], n, TRUE)), b = factor(sample(LETTERS[1:5], n, TRUE)),
                      c = factor(sample(c("x", "y", "z"), n, TRUE)))
stopifnot(isTRUE(all.equal(c(joint_prob(factors)), c(prop.table(table(factors))))))
compare("joint_prob(df), 1e7 x 3 factors", function() joint_prob(factors),
        list("collapse::qtab() / n" = function() collapse::qtab(factors$a, factors$b, factors$c) / n),
        c("collapse::qtab() / n" = 0.75))
rm(factors)
fractions <- data.frame(a = sample(1:10, n, TRUE) + 0.5, b = sample(1:20, n, TRUE) - 0.25,
                        c = sample(1:5, n, TRUE) * 2 + 0.125)
compare("joint_prob(df), 1e7 x 3 non-whole numbers", function() joint_prob(fractions),
        list("collapse::qtab() / n" = function() collapse::qtab(fractions$a, fractions$b, fractions$c) / n),
        c("collapse::qtab() / n" = 0.75))
rm(fractions)
mixed <- data.frame(f = factor(sample(letters, n, TRUE)), l = sample(c(TRUE, FALSE, NA), n, TRUE),
                    s = sample(c("x", "y", "z"), n, TRUE), stringsAsFactors = FALSE)
compare("joint_prob(df), 1e7: factor, logical, character", function() joint_prob(mixed),
        list("collapse::qtab() / n" = function() collapse::qtab(mixed$f, mixed$l, mixed$s) / n),
        c("collapse::qtab() / n" = 1.0))

# Sparse listings: 1e7 rows of four factors of 1e4 levels each, whose 1e16
# combinations no dense table holds; nearly every row is a combination of its
# own. Against a data.table group count (unordered; the listing comes in the
# dense table's cell order).
wide_frame <- function(n) {
  set.seed(2)
  levels <- as.character(seq_len(1e4))
  as.data.frame(lapply(c(a = 1, b = 2, c = 3, d = 4), function(k) {
    structure(sample.int(1e4, n, TRUE), levels = levels, class = "factor")
  }))
}
wide <- wide_frame(n)
wide_dt <- as.data.table(wide)
listed <- joint_prob(wide, sparse = TRUE, counts = TRUE)
stopifnot(nrow(listed) == nrow(wide_dt[, .N, by = .(a, b, c, d)]), sum(listed$n) == n)
rm(listed)
compare("joint_prob(df, sparse = TRUE), 1e7 x 4 factors of 1e4 levels", function() joint_prob(wide, sparse = TRUE),
        list("data.table dt[, .N, by = cols]" = function() wide_dt[, .N, by = .(a, b, c, d)],
             "data.table dt[, .N, by = cols], 1 thread" =
               on_one_thread("data.table", function() wide_dt[, .N, by = .(a, b, c, d)])),
        c("data.table dt[, .N, by = cols]" = 0.75), times = 5)
rm(wide, wide_dt)

# Peak memory of the same two calls, each in a fresh R process (Linux: /proc).
if (file.exists("/proc/self/status")) {
  peak_mb <- function(setup, expr) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c("suppressPackageStartupMessages({library(torvalen); library(data.table)})",
                 sprintf("source('%s')", normalizePath(file.path("bench", "proc_memory.R"))),
                 setup, "before <- reset_peak_mb()", sprintf("r <- %s", expr), "cat(status_mb('VmHWM') - before)"),
               script)
    as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE))
  }
  setup <- c(sprintf("wide_frame <- %s", paste(deparse(wide_frame), collapse = "\n")), "wide <- wide_frame(1e7)",
             "wide_dt <- as.data.table(wide)")
  record("joint_prob(df, sparse = TRUE), 1e7 x 4 factors: peak MB", "data.table dt[, .N, by = cols]",
         peak_mb(setup, "joint_prob(wide, sparse = TRUE)"), peak_mb(setup, "wide_dt[, .N, by = .(a, b, c, d)]"), 1.0)
}

# Two factors given as vectors, as table() takes them.
set.seed(3)
fa <- factor(sample(letters, n, TRUE))
fb <- factor(sample(LETTERS[1:12], n, TRUE))
stopifnot(isTRUE(all.equal(c(joint_prob(fa, fb)), c(collapse::qtab(fa, fb) / n))))
compare("joint_prob(a, b), 1e7 factor pairs", function() joint_prob(fa, fb),
        list("collapse::qtab(a, b) / n" = function() collapse::qtab(fa, fb) / n),
        c("collapse::qtab(a, b) / n" = 0.75))

# A character vector of 12 values at 1e7 rows: strings told apart by R's
# cached strings, against collapse's hash of the same pointers.
set.seed(4)
chr <- sample(sprintf("value%02d", 1:12), 1e7, TRUE)
stopifnot(isTRUE(all.equal(c(joint_prob(chr)), c(collapse::qtab(chr) / 1e7))))
compare("joint_prob(character vector), 1e7 rows, 12 values", function() joint_prob(chr),
        list("collapse::qtab() / n" = function() collapse::qtab(chr) / 1e7), c("collapse::qtab() / n" = 1.0))
rm(chr)

# Integer columns at 1e8 rows (BENCH_JOINT_ROWS rows; 1.2 GB of input a
# table), on the kernels' threads: a dense table of three columns of 10
# values and a listing of three of 1e4 (1e12 cells, nearly every row a
# combination of its own), against qtab() and a data.table group count at
# their own defaults; then 2 threads against 1, and the listing's time per
# row against the dense table's.
big <- as.numeric(Sys.getenv("BENCH_JOINT_ROWS", "1e8"))
set.seed(5)
dense_cols <- list(a = sample.int(10L, big, TRUE), b = sample.int(10L, big, TRUE), c = sample.int(10L, big, TRUE))
dense_df <- structure(dense_cols, class = "data.frame", row.names = .set_row_names(big))
dense_dt <- setDT(dense_cols)
case <- sprintf("joint_prob(df), %g x 3 integers of 10 values", big)
compare(case, function() joint_prob(dense_df),
        list("collapse::qtab() / n" = function() collapse::qtab(dense_df$a, dense_df$b, dense_df$c) / big,
             "data.table dt[, .N, by = cols]" = function() dense_dt[, .N, by = .(a, b, c)]),
        c("collapse::qtab() / n" = 0.3, "data.table dt[, .N, by = cols]" = 0.5), times = 5)
one_thread <- function(f) function() {
  old <- torvalen_threads(1L)
  on.exit(torvalen_threads(old))
  f()
}
two_threads <- function(f) function() {
  old <- torvalen_threads(2L)
  on.exit(torvalen_threads(old))
  f()
}
compare(paste(case, "on 2 threads"), two_threads(function() joint_prob(dense_df)),
        list("torvalen on 1 thread" = one_thread(function() joint_prob(dense_df))),
        c("torvalen on 1 thread" = 1 / 1.6), times = 5)
t_dense <- stats::median(vapply(1:5, function(i) time_once(function() joint_prob(dense_df)), numeric(1)))
rm(dense_cols, dense_df, dense_dt)
sparse_cols <- list(a = sample.int(1e4L, big, TRUE), b = sample.int(1e4L, big, TRUE), c = sample.int(1e4L, big, TRUE))
sparse_df <- structure(sparse_cols, class = "data.frame", row.names = .set_row_names(big))
sparse_dt <- setDT(sparse_cols)
case <- sprintf("joint_prob(df, sparse = TRUE), %g x 3 integers of 1e4 values", big)
compare(case, function() joint_prob(sparse_df, sparse = TRUE),
        list("data.table dt[, .N, by = cols]" = function() sparse_dt[, .N, by = .(a, b, c)]),
        c("data.table dt[, .N, by = cols]" = 0.5), times = 3)
compare(paste(case, "on 2 threads"), two_threads(function() joint_prob(sparse_df, sparse = TRUE)),
        list("torvalen on 1 thread" = one_thread(function() joint_prob(sparse_df, sparse = TRUE))),
        c("torvalen on 1 thread" = 1 / 1.6), times = 3)
t_sparse <- stats::median(vapply(1:3, function(i) time_once(function() joint_prob(sparse_df, sparse = TRUE)),
                                 numeric(1)))
record(sprintf("joint_prob(sparse = TRUE) per row, %g rows: seconds", big), "joint_prob() dense per row",
       t_sparse, t_dense, 2.0)
# entropy() needs the listing's counts only.
compare(sprintf("entropy(df), %g x 3 integers of 1e4 values", big), function() entropy(sparse_df),
        list("joint_prob(df, sparse = TRUE)" = function() joint_prob(sparse_df, sparse = TRUE)),
        c("joint_prob(df, sparse = TRUE)" = 1.05), times = 3)
rm(sparse_cols, sparse_df, sparse_dt)
