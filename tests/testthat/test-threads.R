test_that("torvalen_threads() reports, sets and restores the count", {
  old <- torvalen_threads()
  expect_true(is.integer(old) && length(old) == 1L && old >= 1L)
  expect_invisible(previous <- torvalen_threads(1))
  expect_identical(previous, old)
  expect_identical(torvalen_threads(), 1L)
  torvalen_threads(old)
  expect_identical(torvalen_threads(), old)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), NULL[1])) {
    if (length(bad) == 0L) next
    expect_error(torvalen_threads(bad), class = "torvalen_error_bad_input")
  }
  expect_identical(torvalen_threads(), old)
})

test_that("the default follows the option, the variables and the check limit", {
  default_threads <- torvalen:::default_threads
  clear <- c(TORVALEN_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA, OMP_NUM_THREADS = NA,
             `_R_CHECK_LIMIT_CORES_` = NA)
  cases <- list(
    list(env = character(), cores = 16, want = 8),
    list(env = character(), cores = 1, want = 1),
    list(env = character(), cores = 3, want = 1),
    list(env = c(OMP_THREAD_LIMIT = "3"), cores = 16, want = 3),
    list(env = c(OMP_NUM_THREADS = "2,1"), cores = 16, want = 2),
    list(env = c(OMP_NUM_THREADS = "32"), cores = 16, want = 8),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), cores = 16, want = 2),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "false"), cores = 16, want = 8),
    list(env = c(TORVALEN_NUM_THREADS = "5", `_R_CHECK_LIMIT_CORES_` = "TRUE"), cores = 16, want = 5)
  )
  for (case in cases) {
    withr::with_envvar(c(clear, case$env), withr::with_options(list(torvalen.threads = NULL), {
      expect_identical(default_threads(case$cores), case$want, info = paste(names(case$env), case$env))
    }))
  }
  withr::with_envvar(c(clear, TORVALEN_NUM_THREADS = "5"), withr::with_options(list(torvalen.threads = 3), {
    expect_identical(default_threads(16), 3)
  }))
  withr::with_options(list(torvalen.threads = 0), {
    expect_error(default_threads(16), "torvalen.threads", class = "torvalen_error_bad_input")
  })
})

test_that("a forked child and a PSOCK worker run one thread", {
  skip_on_os("windows")
  with_threads(2, {
    skip_if(torvalen_threads() == 1L, "built without OpenMP")
    child <- parallel::mcparallel(torvalen::torvalen_threads())
    expect_identical(parallel::mccollect(child)[[1L]], 1L)
    expect_identical(torvalen_threads(), 2L)
  })
  cluster <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cluster))
  expect_identical(parallel::clusterEvalQ(cluster, torvalen::torvalen_threads())[[1L]], 1L)
})
