# Joint tables of raster stacks, counted block by block. The reference is the
# same verb on the cells as a data frame; terra::crosstab() checks the counts
# independently.

skip_if_not_installed("terra")

# Three layers: whole numbers with missing cells, class midpoints, and a
# categorical layer whose category table is out of value order and holds a
# category no cell uses.
set.seed(4)
n_rows <- 23
n_cols <- 17
layer <- function(values) terra::rast(nrows = n_rows, ncols = n_cols, vals = sample(values, n_rows * n_cols, TRUE))
cover <- layer(c(1, 2, 3, 5, 9, NA))
levels(cover) <- data.frame(value = c(5, 1, 2, 3, 9, 7),
                            cover = c("water", "forest", "urban", "crop", "ice", "unused"))
stack <- c(layer(c(1:4, NA)), layer(c(2.5, 3.5, 10)), cover)
names(stack) <- c("a", "b", "cover")
cells <- terra::as.data.frame(stack, na.rm = FALSE)

test_that("every block split gives the data frame's table to the bit", {
  cases <- expand.grid(floor = c(0, 1, 0.5, 0.1), use_na = c("no", "ifany"), counts = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  # memmax in GB: 1e-6 leaves one row a block, so the last block is one row.
  for (memmax in c(-1, 1e-6)) {
    local_terra_options(memmax = memmax)
    for (k in seq_len(nrow(cases))) {
      case <- cases[k, ]
      label <- sprintf("memmax %g, floor %g, useNA %s, counts %s", memmax, case$floor, case$use_na, case$counts)
      expect_identical(joint_prob(stack, case$floor, counts = case$counts, useNA = case$use_na),
                       joint_prob(cells, case$floor, counts = case$counts, useNA = case$use_na), label = label)
    }
    what <- sprintf("one layer, memmax %g", memmax)
    expect_identical(joint_prob(stack[["cover"]]), joint_prob(cells["cover"]), label = what)
    expect_identical(names(dimnames(joint_prob(stack[["cover"]]))), "cover", label = what)
  }
})

# Stacks of whole-number layers (held in memory, written as integer types,
# categorical). `kinds` are the data types written to file ("" keeps the
# stack in memory).
whole_stack <- function(layers, kinds = "") {
  x <- terra::rast(lapply(layers, function(values) layer(values)))
  names(x) <- paste0("v", seq_along(layers))
  if (identical(kinds, "")) return(x)
  f <- tempfile(fileext = ".tif")
  terra::writeRaster(x, f, datatype = kinds)
  terra::rast(f)
}

test_that("layers of whole numbers, integer types and category codes give the data frame's table", {
  coded <- function(values) sample(values, n_rows * n_cols, TRUE)
  cover_codes <- cover
  # A code the category table does not name: a missing value.
  terra::values(cover_codes) <- coded(c(1, 2, 3, 4, 5, 9, NA))
  levels(cover_codes) <- terra::levels(cover)[[1]]
  cases <- list(
    memory = stack[[c("a", "cover")]],
    int1u = whole_stack(list(c(0:3, NA), c(7, 9, 12, NA), c(0, 255)), "INT1U"),
    int2s = whole_stack(list(c(-3, 0, 5, NA), c(-1, 1), 40), "INT2S"),
    unnamed_code = c(stack[["a"]], cover_codes),
    # Whole numbers around a value that is not.
    not_whole = whole_stack(list(c(1, 2.5, 4, NA), 1:3)),
    # Values far apart: more combinations than the rows.
    wide = whole_stack(list(c(0, 7e4, NA), c(0, 7e4), c(0, 1e3)), "INT4S")
  )
  # memmax 1e-6: blocks of one row, which lack most values of the layers.
  for (memmax in c(-1, 1e-6)) {
    local_terra_options(memmax = memmax)
    for (name in names(cases)) {
      x <- cases[[name]]
      frame <- terra::as.data.frame(x, na.rm = FALSE)
      label <- sprintf("%s, memmax %g", name, memmax)
      for (floor in c(0, 0.5)) {
        expect_identical(joint_prob(x, floor), joint_prob(frame, floor), label = label)
        expect_identical(joint_prob(x, floor, counts = TRUE), joint_prob(frame, floor, counts = TRUE),
                         label = label)
      }
      expect_identical(joint_prob(x, useNA = "ifany"), joint_prob(frame, useNA = "ifany"), label = label)
    }
  }
})

test_that("tallies of blocks that meet values late merge, in any grouping, to the table of all cells", {
  # Rows of 2 .. 4, then rows of 1 with missing values, then a row with 6:
  # each block of one row brings its values, some first seen late.
  x <- whole_stack(list(c(2:4, NA), c(0, 1)), "INT2U")
  terra::values(x) <- cbind(c(rep(2:4, length.out = 17 * 20), rep(c(1, NA), length.out = 17 * 2), rep(c(6, 2), 9)[-1]),
                            rep(0:1, length.out = 17 * 23))
  frame <- terra::as.data.frame(x, na.rm = FALSE)
  ns <- asNamespace("torvalen")
  for (use_na in c(FALSE, TRUE)) {
    expected <- joint_prob(frame, counts = TRUE, useNA = if (use_na) "ifany" else "no")
    local_terra_options(memmax = 1e-6)
    expect_identical(joint_prob(x, counts = TRUE, useNA = if (use_na) "ifany" else "no"), expected)
    # Each row's tally on its own, merged from the last row back and in a
    # balanced tree: the same table.
    rows <- terra::nrow(x)
    terra::readStart(x)
    tallies <- lapply(seq_len(rows), function(r) {
      .Call(ns$tvk_joint_tally, terra::readValues(x, r, 1), 2L, NULL, 1L, NULL, NULL, as.integer(use_na), FALSE)
    })
    terra::readStop(x)
    merge <- function(a, b) .Call(ns$tvk_joint_merge, a, b, FALSE)
    backwards <- Reduce(merge, rev(tallies))
    while (length(tallies) > 1L) {
      odd <- length(tallies) %% 2L == 1L
      pairs <- seq(1L, length(tallies) - odd, by = 2L)
      tallies <- c(lapply(pairs, function(i) merge(tallies[[i]], tallies[[i + 1L]])), if (odd) tallies[length(tallies)])
    }
    for (tally in list(backwards, tallies[[1]])) {
      table <- .Call(ns$tvk_joint_finish, tally, FALSE, 0, TRUE, as.integer(use_na), FALSE, NULL)
      expect_identical(as.vector(table), as.vector(expected), label = paste("useNA", use_na))
      expect_identical(dim(table), dim(expected))
    }
  }
})

test_that("categories are those of the cells as a data frame: shared labels, NA labels, numbers, logicals", {
  # Codes 1 .. 5 and missing cells; code 5 is in no table.
  codes <- terra::rast(nrows = n_rows, ncols = n_cols, vals = sample(c(1:5, NA), n_rows * n_cols, TRUE))
  dir <- tempfile("joint-categories-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  coded_file <- file.path(dir, "codes.tif")
  terra::writeRaster(codes, coded_file, datatype = "INT1U")
  tables <- list(
    shared = c("b", "a", "b", "c"),
    na_label = c("a", NA, "b", "c"),
    shared_and_na = c("b", NA, "b", NA),
    integers = c(3L, 1L, 3L, 2L),
    numbers = c(2.5, 1.5, 2.5, NaN)
  )
  # With whole numbers beside it the stack is counted in a box (unless
  # missing values are kept); with class midpoints, block by block.
  others <- list(whole = stack[["a"]], midpoints = stack[["b"]], logical = stack[["a"]] > 2)
  for (memmax in c(-1, 1e-6)) {
    local_terra_options(memmax = memmax)
    for (name in names(tables)) {
      for (from in c("memory", "file")) {
        cats <- if (from == "memory") codes else terra::rast(coded_file)
        levels(cats) <- data.frame(value = c(4, 1, 2, 3), cover = tables[[name]])
        for (other in names(others)) {
          x <- c(cats, others[[other]])
          names(x) <- c("cover", other)
          frame <- terra::as.data.frame(x, na.rm = FALSE)
          for (use_na in c("no", "ifany")) {
            label <- sprintf("%s, %s, beside %s, memmax %g, useNA %s", name, from, other, memmax, use_na)
            expect_identical(joint_prob(x, counts = TRUE, useNA = use_na),
                             joint_prob(frame, counts = TRUE, useNA = use_na), label = label)
            expect_identical(joint_prob(x, 0.5, useNA = use_na), joint_prob(frame, 0.5, useNA = use_na),
                             label = label)
          }
        }
      }
    }
  }
})

test_that("counts agree with terra::crosstab()", {
  whole <- stack[[c("a", "cover")]]
  ours <- as.data.frame(joint_prob(whole, counts = TRUE), stringsAsFactors = FALSE)
  ours <- ours[ours$Freq > 0, ]
  ct <- terra::crosstab(whole, long = TRUE)
  # crosstab names categories by their labels too.
  ct_key <- paste(ct[[1]], ct[[2]])
  our_key <- paste(ours$a, ours$cover)
  expect_identical(sort(our_key), sort(ct_key))
  expect_identical(as.numeric(ours$Freq[match(ct_key, our_key)]), as.numeric(ct[[3]]))
})

test_that("w = \"area\" weights cells by terra::cellSize(), block by block", {
  lonlat <- stack
  terra::ext(lonlat) <- c(-20, 50, 30, 75)
  planar <- terra::rast(stack)
  terra::values(planar) <- terra::values(stack)
  levels(planar[[3]]) <- terra::levels(stack)[[3]]
  terra::crs(planar) <- "EPSG:32633"
  terra::ext(planar) <- c(3e5, 3e5 + 17 * 5000, 5e6, 5e6 + 23 * 5000)
  for (name in c("lonlat", "planar")) {
    x <- if (name == "lonlat") lonlat else planar
    area <- terra::values(terra::cellSize(x[[1]], mask = FALSE, unit = "m"), mat = FALSE)
    frame <- terra::as.data.frame(x, na.rm = FALSE)
    # The area of each combination, summed as crosstab() counts cells.
    ab <- frame[c("a", "cover")]
    sums <- stats::aggregate(area ~ a + cover, data = cbind(ab, area = area), FUN = sum)
    for (memmax in c(-1, 1e-6)) {
      local_terra_options(memmax = memmax)
      label <- sprintf("%s, memmax %g", name, memmax)
      got <- joint_prob(x[[c("a", "cover")]], w = "area", counts = TRUE, sparse = TRUE)
      expect_identical(typeof(got$n), "double")
      at <- match(paste(sums$a, sums$cover), paste(got$a, got$cover))
      expect_false(anyNA(at))
      expect_identical(nrow(got), nrow(sums))
      expect_equal(got$n[at], sums$area, tolerance = 1e-9, label = label)
      expect_equal(joint_prob(x, w = "area", useNA = "ifany", floor = 1e6),
                   joint_prob(frame, w = area, useNA = "ifany", floor = 1e6), tolerance = 1e-9, label = label)
      expect_equal(joint_prob(x, w = "area", sparse = TRUE), joint_prob(frame, w = area, sparse = TRUE),
                   tolerance = 1e-9, label = label)
    }
  }
  unknown <- terra::rast(nrows = 2, ncols = 2, vals = 1:4, crs = "")
  err <- expect_error(joint_prob(unknown, w = "area"), class = "torvalen_error_bad_input")
  expect_identical(err$arg, "w")
})

test_that("sparse listings of a raster are the data frame's, to the bit", {
  for (memmax in c(-1, 1e-6)) {
    local_terra_options(memmax = memmax)
    for (use_na in c("no", "ifany", "always")) {
      label <- sprintf("memmax %g, useNA %s", memmax, use_na)
      expect_identical(joint_prob(stack, sparse = TRUE, counts = TRUE, useNA = use_na),
                       joint_prob(cells, sparse = TRUE, counts = TRUE, useNA = use_na), label = label)
      expect_identical(joint_prob(stack, sparse = TRUE, floor = 0.5, useNA = use_na),
                       joint_prob(cells, sparse = TRUE, floor = 0.5, useNA = use_na), label = label)
    }
  }
  # Continuous layers: too large for a dense table, listed.
  wide <- terra::rast(nrows = 40, ncols = 40, nlyrs = 3, vals = runif(4800))
  expect_identical(nrow(joint_prob(wide, sparse = TRUE)), 1600L)
})

test_that("workers count in chunks and give the sequential table", {
  skip_under_valgrind()
  skip_if_not_installed("future")
  dir <- tempfile("joint-raster-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  src <- file.path(dir, "stack.tif")
  terra::writeRaster(stack, src, datatype = "FLT8S")
  from_file <- terra::rast(src)
  levels(from_file[[3]]) <- terra::levels(stack)[[3]]
  # Whole numbers of an integer type: counted in a box on each worker; two
  # categories share a label, one is labelled NA.
  whole_src <- file.path(dir, "whole.tif")
  terra::writeRaster(stack[[c("a", "cover")]], whole_src, datatype = "INT1U")
  whole <- terra::rast(whole_src)
  levels(whole[[2]]) <- data.frame(value = c(5, 1, 2, 3, 9, 7), cover = c("water", "forest", "water", NA, "ice", "x"))
  local_terra_options(memmax = 1e-5)
  expected <- joint_prob(stack, 0.5)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  chunks <- 0L
  old <- options(torvalen.raster_chunk_hook = function(k) chunks <<- max(chunks, k))
  on.exit(options(old), add = TRUE)
  for (x in list(file = from_file, memory = stack, reordered = from_file[[c(3, 1, 2)]], whole = whole)) {
    chunks <- 0L
    got <- joint_prob(x, 0.5)
    what <- paste(names(x), collapse = " ")
    if (identical(names(x), names(stack))) expect_identical(got, expected, label = what)
    expect_identical(got, joint_prob(terra::as.data.frame(x, na.rm = FALSE), 0.5), label = what)
    expect_identical(chunks, 4L, label = what)
  }
  # Weighted by area and listed, on the workers too.
  area <- terra::values(terra::cellSize(from_file[[1]], mask = FALSE, unit = "m"), mat = FALSE)
  expect_equal(joint_prob(from_file, w = "area", sparse = TRUE),
               joint_prob(terra::as.data.frame(from_file, na.rm = FALSE), w = area, sparse = TRUE), tolerance = 1e-12)
  expect_identical(list.files(terra::terraOptions(print = FALSE)$tempdir, pattern = "^torvalen-"), character())
  # Stopped while chunks are out: the chunks still counting are awaited and
  # the run's folder goes with it.
  options(torvalen.raster_chunk_hook = function(k) stop("stop at chunk ", k))
  expect_error(joint_prob(from_file, 0.5), "stop at chunk 1")
  expect_identical(list.files(terra::terraOptions(print = FALSE)$tempdir, pattern = "^torvalen-"), character())
})

test_that("errors are classed and a run stopped midway leaves nothing behind", {
  local_terra_options(memmax = 1e-6)
  before <- list.files(tempdir(), recursive = TRUE)
  old <- options(torvalen.raster_block_hook = function(i) if (i == 3L) stop("stop here"))
  expect_error(joint_prob(stack), "stop here")
  options(old)
  expect_identical(list.files(tempdir(), recursive = TRUE), before)

  # Continuous layers: a table of more cells than R can hold.
  wide <- terra::rast(nrows = 40, ncols = 40, nlyrs = 3, vals = runif(4800))
  err <- expect_error(joint_prob(wide), class = "torvalen_error_too_large")
  expect_match(conditionMessage(err), "would have", fixed = TRUE)
  cases <- list(
    list(args = list(counts = NA), arg = "counts"),
    list(args = list(useNA = "sometimes"), arg = "useNA"),
    list(args = list(w = "cells"), arg = "w"),
    list(args = list(sparse = NA), arg = "sparse"),
    list(args = list(floor = NA), arg = "floor"),
    list(args = list(filename = "x.tif"), arg = "filename")
  )
  for (case in cases) {
    err <- expect_error(do.call(joint_prob, c(list(stack), case$args)), class = "torvalen_error_bad_input",
                        info = case$arg)
    expect_identical(err$arg, case$arg, info = case$arg)
  }
  empty <- terra::rast(nrows = 2, ncols = 2, vals = NA)
  expect_error(joint_prob(empty), class = "torvalen_error_bad_input")
})
