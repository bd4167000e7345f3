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

test_that("workers count in chunks and give the sequential table", {
  skip_if_not_installed("future")
  dir <- tempfile("joint-raster-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  src <- file.path(dir, "stack.tif")
  terra::writeRaster(stack, src, datatype = "FLT8S")
  from_file <- terra::rast(src)
  levels(from_file[[3]]) <- terra::levels(stack)[[3]]
  local_terra_options(memmax = 1e-5)
  expected <- joint_prob(stack, 0.5)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  chunks <- 0L
  old <- options(torvalen.raster_chunk_hook = function(k) chunks <<- max(chunks, k))
  on.exit(options(old), add = TRUE)
  for (x in list(file = from_file, memory = stack, reordered = from_file[[c(3, 1, 2)]])) {
    chunks <- 0L
    got <- joint_prob(x, 0.5)
    what <- paste(names(x), collapse = " ")
    if (identical(names(x), names(stack))) expect_identical(got, expected, label = what)
    expect_identical(got, joint_prob(terra::as.data.frame(x, na.rm = FALSE), 0.5), label = what)
    expect_identical(chunks, 4L, label = what)
  }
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
    list(args = list(useNA = "always"), arg = "useNA"),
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
