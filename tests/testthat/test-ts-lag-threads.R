# Large shifts and gathers are copied on the kernels' threads in chunks of
# rows: every thread count gives the bits of one thread, on inputs large
# enough to take the threaded path (over 1 MB of result per column).

test_that("lags of large series give the same bits on 1, 2, 3 and 7 threads", {
  set.seed(42)
  n <- 2^18 + 3
  dbl <- rnorm(n)
  dbl[sample.int(n, 100)] <- c(NA, NaN, -0, Inf)
  frame <- data.frame(d = dbl, i = sample(c(1:5, NA), n, TRUE), l = sample(c(TRUE, FALSE, NA), n, TRUE),
                      z = complex(real = dbl, imaginary = 1), s = sample(c("a", "b", NA), n, TRUE),
                      f = factor(sample(letters[1:3], n, TRUE)), day = as.Date("2024-01-01") + seq_len(n))
  g <- sample.int(5000L, n, TRUE)
  kept <- sort(sample.int(n, n - 1000))
  cases <- list(
    vector_lag = function() ts_lag(dbl, 1),
    vector_lead_past_a_chunk = function() ts_lag(dbl, -(2^15 + 7)),
    vector_past_its_end = function() ts_lag(dbl, n),
    vector_lags_and_fill = function() ts_lag(frame$i, c(0, 2, -5), fill = 0L),
    frame_lags = function() ts_lag(frame, c(1, -2)),
    matrix_lags = function() ts_lag(matrix(dbl, ncol = 1), 1:3),
    groups_unsorted = function() ts_lag(frame, -1, by = list(g)),
    groups_sorted = function() ts_lag(dbl[order(g)], 2, by = sort(g)),
    groups_and_times = function() ts_lag(frame[kept, ], c(1, 3), by = list(g[kept]), time = kept)
  )
  for (name in names(cases)) {
    one <- with_threads(1L, cases[[name]]())
    for (threads in c(2L, 3L, 7L)) expect_identical(with_threads(threads, cases[[name]]()), one, info = name)
  }
  # What one thread gives is what a plain copy gives.
  expect_identical(with_threads(1L, ts_lag(dbl, -1)), c(dbl[-1], NA))
})
