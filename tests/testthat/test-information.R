# Entropies and mutual information against the formulas on small dense
# tables, the floor applied to every cell of the joint table.

# Entropy in bits of an array of non-negative masses, after the floor, over
# the dimensions `keep` (all when NULL).
bits <- function(cells, floor = 0, keep = NULL) {
  cells <- unclass(cells)
  cells[floor >= cells] <- floor
  p <- cells / sum(cells)
  if (!is.null(keep)) p <- apply(p, keep, sum)
  p <- p[p > 0]
  -sum(p * log2(p))
}

set.seed(17)
n <- 200
a <- sample(c(1, 2, 3, NA), n, TRUE, prob = c(4, 3, 2, 1))
b <- factor(sample(c("u", "v", "w", "z"), n, TRUE), levels = c("u", "v", "w", "z", "never"))
b[a == 3 & !is.na(a)] <- "u"   # a = 3 meets b = u only: empty cells in its row
g <- sample(c(TRUE, FALSE), n, TRUE)
wt <- runif(n, 0, 2)

test_that("entropy and mutual information follow the formulas, floors and empty cells included", {
  for (floor in c(0, 0.5, 3)) {
    label <- paste("floor", floor)
    # b's level "never" is a cell of no row.
    ab <- table(a, b)
    abg <- table(a, b, g)
    ag <- table(a, g)
    expect_equal(entropy(a, floor = floor), bits(table(a), floor), label = label)
    expect_equal(entropy(a, b, floor = floor), bits(ab, floor), label = label)
    expect_equal(entropy(data.frame(a, b), floor = floor, base = exp(1)), bits(ab, floor) * log(2), label = label)
    expect_equal(entropy(a, given = g, floor = floor), bits(ag, floor) - bits(ag, floor, 2), label = label)
    expect_equal(mutual_info(a, b, floor = floor),
                 bits(ab, floor, 1) + bits(ab, floor, 2) - bits(ab, floor), label = label)
    expect_equal(mutual_info(a, b, given = g, floor = floor),
                 bits(abg, floor, c(1, 3)) + bits(abg, floor, c(2, 3)) - bits(abg, floor) - bits(abg, floor, 3),
                 label = label)
    # A joint table gives the same, its dimensions named or numbered.
    expect_equal(mutual_info(abg, y = 2, given = "g", floor = floor), mutual_info(a, b, given = g, floor = floor),
                 label = label)
    expect_equal(entropy(joint_prob(a, g, counts = TRUE), given = 2, floor = floor),
                 entropy(a, given = g, floor = floor), label = label)
    # drop = TRUE takes the levels that rows hold only.
    expect_equal(mutual_info(a, b, floor = floor, drop = TRUE), mutual_info(table(a, droplevels(b)), floor = floor),
                 label = label)
  }
  # Identical variables share all their information; independent ones none.
  expect_equal(mutual_info(a, a), entropy(a))
  expect_identical(mutual_info(rep(1:2, 50), rep(1:2, each = 50)), 0)
  # A table with an empty row and column (an unused level), probabilities or counts.
  t2 <- table(factor(c("x", "y", "y"), levels = c("x", "y", "e")), factor(c("p", "q", "q"), levels = c("p", "q", "e")))
  expect_equal(mutual_info(t2), bits(t2, 0, 1) + bits(t2, 0, 2) - bits(t2))
  expect_equal(mutual_info(prop.table(t2), floor = 0.1), bits(prop.table(t2), 0.1, 1) + bits(prop.table(t2), 0.1, 2) -
                 bits(prop.table(t2), 0.1))
  expect_equal(entropy(t2, floor = 2), log2(9))
})

test_that("the listing's floor accounting agrees with the dense table's: weights, missing values, many categories", {
  for (use_na in c("no", "ifany", "always")) {
    for (weights in list(NULL, wt)) {
      for (floor in c(0, 0.25, 2)) {
        label <- sprintf("useNA %s, weights %s, floor %g", use_na, !is.null(weights), floor)
        dense <- joint_prob(a, b, g, counts = TRUE, useNA = use_na, w = weights)
        expect_equal(mutual_info(a, b, given = g, floor = floor, useNA = use_na, w = weights),
                     mutual_info(dense, y = 2, given = 3, floor = floor), tolerance = 1e-12, label = label)
        expect_equal(entropy(data.frame(a, b), given = g, floor = floor, useNA = use_na, w = weights),
                     entropy(dense, given = 3, floor = floor), tolerance = 1e-12, label = label)
      }
    }
  }
  # 1500 categories each, few of their 2.25e6 combinations met. The dense
  # side sums every cell: where long doubles are no wider than doubles (some
  # platforms, valgrind) that is good to about 2.25e6 rounding errors.
  x <- sample.int(1500, 3000, TRUE)
  y <- (x * 7 + sample.int(3, 3000, TRUE)) %% 1500
  for (floor in c(0, 0.01)) {
    expect_equal(mutual_info(x, y, floor = floor), mutual_info(joint_prob(x, y, counts = TRUE), floor = floor),
                 tolerance = 1e-9)
  }
})

test_that("raster layers are counted once, block by block, as their cells are", {
  skip_if_not_installed("terra")
  r <- terra::rast(nrows = 19, ncols = 13, nlyrs = 3, vals = sample(c(1:5, NA), 19 * 13 * 3, TRUE))
  cells <- terra::as.data.frame(r, na.rm = FALSE)
  area <- terra::values(terra::cellSize(r[[1]], mask = FALSE, unit = "m"), mat = FALSE)
  for (memmax in c(-1, 1e-6)) {
    local_terra_options(memmax = memmax)
    expect_equal(mutual_info(r[[1]], r[[2]], given = r[[3]], floor = 0.5),
                 mutual_info(cells[[1]], cells[[2]], given = cells[[3]], floor = 0.5), tolerance = 1e-12)
    expect_equal(entropy(r[[1:2]], given = r[[3]]), entropy(cells[1:2], given = cells[[3]]), tolerance = 1e-12)
    expect_equal(mutual_info(r[[1]], r[[2]], w = "area"), mutual_info(cells[[1]], cells[[2]], w = area),
                 tolerance = 1e-9)
  }
  # Layers of one file, given apart, one of them categorical (codes 4 and 5
  # share a label), read as the file holds them.
  f <- tempfile(fileext = ".tif")
  on.exit(unlink(f), add = TRUE)
  terra::writeRaster(r, f, datatype = "INT1U")
  from_file <- terra::rast(f)
  levels(from_file[[3]]) <- data.frame(value = 1:5, class = c("a", "b", "c", "d", "d"))
  frame <- terra::as.data.frame(from_file, na.rm = FALSE)
  expect_equal(mutual_info(from_file[[1]], from_file[[3]], given = from_file[[2]]),
               mutual_info(frame[[1]], frame[[3]], given = frame[[2]]), tolerance = 1e-12)
  expect_identical(nlevels(frame[[3]]), 4L)
})

test_that("a data frame's column named by `w` is the weights, not a variable", {
  df <- data.frame(a, b)
  with_wt <- cbind(df, wt = wt)
  gf <- data.frame(g, wt2 = wt)
  cases <- list(
    list(entropy(with_wt, w = "wt"), entropy(df, w = wt)),
    list(entropy(with_wt, given = g, w = "wt", floor = 0.5), entropy(df, given = g, w = wt, floor = 0.5)),
    list(mutual_info(a, data.frame(b, wt), w = "wt"), mutual_info(a, b, w = wt)),
    list(mutual_info(a, b, given = gf, w = "wt2", useNA = "ifany"),
         mutual_info(a, b, given = g, w = wt, useNA = "ifany"))
  )
  for (case in cases) expect_identical(case[[1]], case[[2]])
  # The weights change the result: a column taken as a variable would too.
  expect_false(isTRUE(all.equal(entropy(with_wt, w = "wt"), entropy(df))))
  expect_identical(names(with_wt), c("a", "b", "wt"))
  bad <- list(
    list(quote(entropy(with_wt, w = "nope")), "w", "no column 'nope'"),
    list(quote(entropy(a, w = "wt")), "w", "column"),
    list(quote(entropy(with_wt, w = c("wt", "a"))), "w", "one column"),
    list(quote(entropy(with_wt, w = NA_character_)), "w", "one column"),
    list(quote(mutual_info(with_wt, data.frame(wt), w = "wt")), "w", "'x' and 'y'"),
    list(quote(mutual_info(a, data.frame(wt), w = "wt")), "y", "besides the weights")
  )
  for (case in bad) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[2]], info = deparse(case[[1]]))
    expect_match(conditionMessage(e), case[[3]], fixed = TRUE)
  }
})

test_that("bad arguments are refused with classed errors naming them", {
  r <- if (requireNamespace("terra", quietly = TRUE)) terra::rast(nrows = 2, ncols = 2, vals = 1:4)
  cases <- list(
    list(quote(entropy(a, base = 1)), "base"), list(quote(entropy(a, base = -2)), "base"),
    list(quote(entropy(a, base = "2")), "base"), list(quote(mutual_info(a)), "y"),
    list(quote(mutual_info(a, b[-1])), "y"), list(quote(mutual_info(a, b, given = g[1:5])), "given"),
    list(quote(mutual_info(a, list(1))), "y"), list(quote(entropy(a, floor = NA)), "floor"),
    list(quote(entropy(a, useNA = "yes")), "useNA"), list(quote(entropy(a, w = -wt)), "w"),
    list(quote(mutual_info(table(a, b), y = "nope")), "y"), list(quote(mutual_info(table(a, b, g))), "y"),
    list(quote(entropy(table(a), given = 2)), "given"), list(quote(entropy(a, list(1))), "..."),
    list(quote(entropy(data.frame(a), cores = 2)), "cores"), list(quote(entropy(data.frame(a), 2)), "..."),
    list(quote(entropy(a, bas = 2)), "bas")
  )
  if (!is.null(r)) cases <- c(cases, list(list(quote(mutual_info(r, a)), "y")))
  for (case in cases) {
    what <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[2]], info = what)
  }
})

test_that("the whole table's entropy is R's sum of its terms, bit for bit", {
  # Counts past the small ones whose terms are kept, weights, and a floor
  # that raises some counts.
  set.seed(23)
  x <- c(sample.int(300, 6000, TRUE), rep(7L, 5000))
  y <- sample.int(4, length(x), TRUE)
  w <- runif(length(x))
  in_r <- function(counts, floor, cells) {
    mass <- pmax(as.double(counts), floor)
    total <- sum(mass) + (cells - length(mass)) * max(floor, 0)
    q <- mass[mass > 0] / total
    q0 <- max(floor, 0) / total
    (-sum(q * log(q)) - if (cells > length(mass) && q0 > 0) (cells - length(mass)) * q0 * log(q0) else 0) / log(2)
  }
  for (case in list(list(w = NULL, floor = 0), list(w = NULL, floor = 2.5), list(w = w, floor = 0),
                    list(w = w, floor = 0.3))) {
    listed <- joint_prob(x, y, counts = TRUE, sparse = TRUE, w = case$w)
    cells <- prod(vapply(listed[1:2], nlevels, integer(1)))
    expect_identical(entropy(x, y, w = case$w, floor = case$floor), in_r(listed$n, case$floor, cells))
  }
})
