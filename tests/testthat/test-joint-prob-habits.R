# The habits of table(), xtabs(), qtab() and wtd.table() users in joint
# tables, entropy and mutual information: named arguments in `...`, factor
# levels that no row holds, and input without rows.

set.seed(29)
n <- 60
f <- factor(sample(c("lo", "hi"), n, TRUE), levels = c("lo", "mid", "hi"))
g <- factor(sample(c("u", "v", NA), n, TRUE, prob = c(4, 4, 1)), levels = c("u", "v", "never"))
x <- sample(c(1, 2, NA), n, TRUE, prob = c(5, 4, 1))
wt <- runif(n, 0, 3)
df <- data.frame(f, g, x)

test_that("weights = is taken as w, and other tabulating functions' arguments are refused naming them", {
  same <- list(
    list(entropy(f, weights = wt), entropy(f, w = wt)),
    list(entropy(f, g, weights = wt, floor = 0.5), entropy(f, g, w = wt, floor = 0.5)),
    list(mutual_info(f, g, weights = wt), mutual_info(f, g, w = wt)),
    list(joint_prob(f, g, weights = wt), joint_prob(f, g, w = wt)),
    list(joint_prob(df, weights = wt, counts = TRUE), joint_prob(df, w = wt, counts = TRUE)),
    list(joint_prob(cbind(df, wt), weights = "wt"), joint_prob(df, w = wt)),
    list(joint_prob(cbind(a = x, b = x), weights = wt), joint_prob(cbind(a = x, b = x), w = wt)),
    # A named vector of the variables' length is still a variable, named as table() names it.
    list(dimnames(joint_prob(f, wt = x > 1)), dimnames(table(f, wt = x > 1)))
  )
  for (case in same) expect_identical(case[[1]], case[[2]])
  # Weighted, not one more variable: the issue's own figure.
  expect_equal(entropy(mtcars$cyl, weights = mtcars$wt), 1.449, tolerance = 1e-3)
  # call, argument at fault, a word the message holds.
  refused <- list(
    list(quote(entropy(f, weights = wt, w = wt)), "w", "once"),
    list(quote(joint_prob(df, 0.5, weights = wt, w = wt)), "w", "once"),
    list(quote(joint_prob(f, g, dnn = c("a", "b"))), "dnn", "a = x, b = y"),
    list(quote(joint_prob(f, exclude = NULL)), "exclude", "useNA"),
    list(quote(joint_prob(df, addNA = TRUE)), "addNA", "useNA = \"ifany\""),
    list(quote(joint_prob(f, g, na.rm = TRUE)), "na.rm", "useNA"),
    list(quote(joint_prob(df, drop.unused.levels = TRUE)), "drop.unused.levels", "drop = TRUE"),
    list(quote(entropy(f, unit = "log2")), "unit", "base = 2"),
    list(quote(mutual_info(f, g, unit = "log2")), "unit", "base = 2"),
    list(quote(entropy(df, method = "ML")), "method", "floor"),
    list(quote(entropy(f, weight = wt)), "weight", "'w'"),
    list(quote(entropy(f, bas = 2)), "bas", "base = "),
    list(quote(joint_prob(f, g, count = TRUE)), "count", "counts = "),
    list(quote(entropy(f, giv = x)), "giv", "given = "),
    list(quote(joint_prob(f, other = 1:3)), "other", "length of 'x' (60)"),
    list(quote(mutual_info(f, g, cores = 2)), "cores", "does not take"),
    list(quote(entropy(NULL)), "x", "variables"),
    list(quote(mutual_info(NULL, f)), "x", "variables"),
    list(quote(entropy(table(f), w = wt)), "w", "cells"),
    list(quote(mutual_info(table(f, g), drop = TRUE)), "drop", "as it is")
  )
  for (case in refused) {
    what <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[2]], info = what)
    expect_match(conditionMessage(e), case[[3]], fixed = TRUE, info = what)
  }
})

test_that("factor levels that no row holds are cells, as in table() and xtabs(), unless drop = TRUE", {
  kept <- df[stats::complete.cases(df), ]
  for (use_na in c("no", "ifany", "always")) {
    label <- paste("useNA", use_na)
    counts <- table(f, g, useNA = use_na)
    expect_identical(joint_prob(f, g, counts = TRUE, useNA = use_na), counts, label = label)
    expect_equal(joint_prob(f, g, useNA = use_na), prop.table(counts), tolerance = 1e-15, label = label)
    # The floor reaches the empty levels like any empty combination.
    expect_identical(joint_prob(f, g, counts = TRUE, useNA = use_na, floor = 2), pmax(counts, 2L), label = label)
    expect_equal(joint_prob(f, g, useNA = use_na, floor = 0.5), prop.table(pmax(unclass(counts), 0.5)),
                 ignore_attr = "class", tolerance = 1e-15, label = label)
    # A listing has the dense table's levels and lists the combinations that occur.
    listed <- joint_prob(f, g, counts = TRUE, useNA = use_na, sparse = TRUE, floor = 0.5)
    expect_identical(lapply(listed[1:2], levels), list(f = levels(f), g = levels(g)), label = label)
    dense <- joint_prob(f, g, useNA = use_na, floor = 0.5)
    p <- joint_prob(f, g, useNA = use_na, floor = 0.5, sparse = TRUE)$p
    occurring <- as.vector(counts > 0)
    expect_identical(p, as.vector(dense)[occurring], label = label)
    expect_identical(listed$n, pmax(as.vector(counts)[occurring], 0.5), label = label)
  }
  # Weights, against xtabs(), which keeps unused levels too.
  expect_equal(as.vector(joint_prob(df, w = wt, counts = TRUE)), as.vector(xtabs(wt ~ f + g + x, df)),
               tolerance = 1e-15)
  # A level held only in rows dropped for a missing value elsewhere is a cell.
  expect_equal(joint_prob(data.frame(a = factor(c("p", "q")), b = c(1, NA)), counts = TRUE),
               table(data.frame(a = factor(c("p", "q")), b = c(1, NA))), ignore_attr = "class")
  # drop = TRUE: the levels of the rows used, the result of earlier versions.
  expect_identical(joint_prob(df, drop = TRUE), joint_prob(droplevels(kept)))
  expect_equal(joint_prob(df, drop = TRUE), prop.table(table(droplevels(kept))), tolerance = 1e-15)
  expect_identical(dimnames(joint_prob(f, drop = TRUE, sparse = TRUE)$f), NULL)
  expect_identical(levels(joint_prob(f, drop = TRUE, sparse = TRUE)$f), c("lo", "hi"))
  # Entropies take the same cells: an empty level adds nothing without a floor.
  expect_identical(entropy(f, g), entropy(f, g, drop = TRUE))
  for (floor in c(0.5, 2)) {
    expect_equal(entropy(f, g, floor = floor), entropy(table(f, g), floor = floor), tolerance = 1e-14)
    expect_equal(mutual_info(f, g, given = x, floor = floor), mutual_info(table(f, g, x), y = 2, given = 3,
                                                                          floor = floor), tolerance = 1e-14)
    expect_equal(entropy(f, floor = floor, drop = TRUE), entropy(table(droplevels(f)), floor = floor),
                 tolerance = 1e-14)
  }
})

test_that("a raster's category labels are factor levels: every one a cell, as terra::as.data.frame() gives them", {
  skip_if_not_installed("terra")
  cover <- terra::rast(nrows = 6, ncols = 5, vals = rep(c(1, 3, NA), 10), names = "cover")
  levels(cover) <- data.frame(value = 1:4, cover = c("forest", "crop", "urban", "water"))
  height <- terra::rast(nrows = 6, ncols = 5, vals = rep(c(10, 20), 15), names = "height")
  stack <- c(cover, height)
  frame <- terra::as.data.frame(stack, na.rm = FALSE)
  expect_identical(levels(frame$cover), c("forest", "crop", "urban", "water"))
  for (floor in c(0, 0.5)) {
    for (drop in c(FALSE, TRUE)) {
      label <- sprintf("floor %g, drop %s", floor, drop)
      expect_identical(joint_prob(stack, floor = floor, drop = drop), joint_prob(frame, floor = floor, drop = drop),
                       label = label)
      expect_identical(joint_prob(stack, floor = floor, drop = drop, sparse = TRUE, counts = TRUE),
                       joint_prob(frame, floor = floor, drop = drop, sparse = TRUE, counts = TRUE), label = label)
      expect_equal(entropy(stack, floor = floor, drop = drop), entropy(frame, floor = floor, drop = drop),
                   tolerance = 1e-14, label = label)
    }
  }
  expect_identical(dimnames(joint_prob(cover, counts = TRUE)), list(cover = levels(frame$cover)))
  expect_identical(as.vector(joint_prob(cover, counts = TRUE)), c(10L, 0L, 10L, 0L))
})

test_that("input without rows gives table()'s table, and probabilities only where they exist", {
  none <- df[0, ]
  empty_f <- factor(character(), levels = c("a", "b"))
  same <- list(
    list(joint_prob(empty_f, counts = TRUE), table(empty_f)),
    list(joint_prob(none, counts = TRUE), table(none)),
    list(joint_prob(none, counts = TRUE, useNA = "always"), table(none, useNA = "always")),
    list(joint_prob(numeric(), counts = TRUE), table(numeric(), dnn = "")),
    list(joint_prob(character(), counts = TRUE, useNA = "always"), table(character(), useNA = "always", dnn = "")),
    # No cell: an empty table, as prop.table(table()) gives.
    list(joint_prob(numeric()), prop.table(table(numeric(), dnn = ""))),
    list(joint_prob(matrix(numeric(), 0, 2), counts = TRUE), table(numeric(), numeric(), dnn = c("V1", "V2"))),
    # A floor gives every cell its share.
    list(joint_prob(empty_f, floor = 1), prop.table(pmax(table(empty_f), 1L))),
    list(joint_prob(empty_f, floor = 2.5, counts = TRUE), pmax(unclass(table(empty_f)), 2.5)),
    list(joint_prob(empty_f, w = numeric(), counts = TRUE), pmax(unclass(table(empty_f)), 0)),
    list(entropy(empty_f, floor = 1), 1),
    list(mutual_info(empty_f, empty_f, floor = 1), 0),
    list(joint_prob(empty_f, drop = TRUE, counts = TRUE), table(droplevels(empty_f), dnn = "empty_f"))
  )
  for (i in seq_along(same)) {
    expect_equal(same[[i]][[1]], same[[i]][[2]], ignore_attr = "class", info = paste("case", i))
    expect_identical(typeof(same[[i]][[1]]), typeof(same[[i]][[2]]), info = paste("case", i))
  }
  listed <- joint_prob(none, sparse = TRUE, counts = TRUE)
  expect_identical(dim(listed), c(0L, 4L))
  expect_identical(lapply(listed[c("f", "g")], levels), list(f = levels(f), g = levels(g)))
  expect_identical(listed$n, integer())
  expect_identical(joint_prob(none, sparse = TRUE, floor = 1)$p, numeric())
  # Empty cells hold no probabilities (0 / 0).
  no_probabilities <- list(quote(joint_prob(empty_f)), quote(joint_prob(none[c("f", "g")], sparse = TRUE)),
                           quote(entropy(numeric())), quote(entropy(empty_f)), quote(mutual_info(none$f, none$g)))
  for (call in no_probabilities) {
    e <- tryCatch(eval(call), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, "x", info = deparse(call))
    expect_match(conditionMessage(e), "no rows", fixed = TRUE, info = deparse(call))
  }
})
