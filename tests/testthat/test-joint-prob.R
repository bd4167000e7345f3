pfm <- function(mat, floor) .Call("_torvalen_RcppDiscMat2PFM", mat, floor, PACKAGE = "torvalen")

example_mat <- cbind(c(3, -1, 3, NaN, -1, 3), c(0, 0, 7, 9, 0, 7))

test_that("the result is an array whose only attribute is an integer dim", {
  named <- example_mat
  dimnames(named) <- list(letters[1:6], c("x", "y"))
  before <- named
  out <- pfm(named, 0)
  expect_identical(names(attributes(out)), "dim")
  expect_identical(dim(out), c(2L, 2L))
  expect_identical(out, array(c(0.4, 0.2, 0, 0.4), c(2L, 2L)))
  expect_identical(named, before)
})

test_that("floors raise every cell at or below them; NA raises nothing", {
  expect_identical(pfm(example_mat, NA_real_), pfm(example_mat, 0))
  expect_identical(pfm(example_mat, -1), pfm(example_mat, 0))
  expect_identical(c(pfm(example_mat, 0.5)), c(2, 1, 0.5, 2) / 5.5)
  expect_identical(c(pfm(example_mat, 1)), c(2, 1, 1, 2) / 6)
  expect_identical(c(pfm(example_mat, 2)), rep(0.25, 4))
})

test_that("one column gives a one-dimensional array of relative frequencies", {
  out <- pfm(matrix(c(2, NA, 1, 2, -0, 0, 2)), 0)
  expect_identical(dim(out), 3L)
  expect_identical(c(out), c(2, 1, 3) / 6)
  expect_identical(pfm(matrix(5), 0.3), array(1, 1L))
})

test_that("the array layout follows R's: first column fastest", {
  set.seed(3)
  m <- cbind(sample(1:3, 200, TRUE), sample(c(0.5, 2.5), 200, TRUE), sample(1:4, 200, TRUE))
  expected <- unclass(prop.table(table(m[, 1], m[, 2], m[, 3])))
  dimnames(expected) <- NULL
  expect_equal(pfm(m, 0), expected, tolerance = 1e-15)
})

test_that("failures are R errors with the routine's messages", {
  expect_error(pfm(matrix(numeric(0), 0, 2), 0),
               "RcppDiscMat2PFM: input matrix must have positive dimensions.", fixed = TRUE)
  expect_error(pfm(matrix(numeric(0), 3, 0), 0),
               "RcppDiscMat2PFM: input matrix must have positive dimensions.", fixed = TRUE)
  expect_error(pfm(cbind(c(NA, 1), c(2, NaN)), 0),
               "RcppDiscMat2PFM: Exception: DiscMat2PFM: no valid rows after removing NaNs.",
               fixed = TRUE)
  # Two-category columns: 64 of them overflow the 64-bit cell count, 62 fit it
  # but no vector of doubles.
  expect_error(pfm(matrix(c(0, 1), 2, 64), 0),
               "^RcppDiscMat2PFM: Exception: DiscMat2PFM: joint table is too large")
  expect_error(pfm(matrix(c(0, 1), 2, 62), 0), "^RcppDiscMat2PFM: Exception: \\S")
})
