#' @section Rasters:
#' A terra `SpatRaster` is a table whose variables are its layers and whose
#' rows are its cells. Categorical layers (terra factors) are labelled by
#' their category names, in the order of their category table; other layers
#' by their values. The raster is read in blocks of rows, within terra's
#' memory options, so a stack of any size is tabulated in bounded memory:
#' each block is counted by the same compiled routine, the counts are merged
#' exactly, and the floor and the normalisation are applied once, at the end.
#' The result is the same to the bit as `joint_prob()` on the cells as a data
#' frame (`terra::as.data.frame(x, na.rm = FALSE)`). In interactive sessions a
#' progress bar is shown for runs of more blocks than terra's `progress`
#' option. With a `future` plan other than sequential, the blocks are counted
#' by the plan's workers in a few chunks (see [grid_lag()], section Workers,
#' for the plans and `options(torvalen.raster_chunks = )`), with the same
#' result as a sequential run.
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   cover <- terra::rast(nrows = 10, ncols = 10, vals = rep(1:4, 25), names = "cover")
#'   levels(cover) <- data.frame(value = 1:4, cover = c("forest", "crop", "urban", "water"))
#'   height <- terra::rast(nrows = 10, ncols = 10, vals = rep(c(100, 200), each = 50), names = "height")
#'   joint_prob(c(cover, height), counts = TRUE)   # a stack of any size, block by block
#' }
#' @rdname joint_prob
#' @export
joint_prob.SpatRaster <- function(x, floor = 0, ..., counts = FALSE, # nolint: object_name_linter. terra's class name.
                                  useNA = "no") { # nolint: object_name_linter. table()'s name.
  call <- verb_call("joint_prob")
  check_dots(call, ...)
  need_package("terra", "Tabulating a SpatRaster", call)
  options <- check_table_options(floor, counts, useNA, call)
  if (terra::ncell(x) == 0 || terra::nlyr(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  if (!all(terra::hasValues(x))) abort("bad_input", "'x' has no cell values.", call)
  # A categorical layer's cells hold codes that its category table names.
  factors <- terra::is.factor(x)
  levels <- lapply(seq_len(terra::nlyr(x)), function(j) if (factors[[j]]) terra::levels(x)[[j]])
  rows <- terra::nrow(x)
  # Smaller blocks than for lags: a block's codes pass through several
  # temporary copies, and the counts it leaves are small.
  height <- block_rows(x, terra::ncol(x), terra::nlyr(x), 0L, preferred = 2^18)
  starts <- seq.int(1L, rows, by = height)
  sizes <- pmin(height, rows - starts + 1L)
  small_gdal_cache()
  run <- new.env(parent = emptyenv())
  on.exit(if (length(run$dirs)) unlink(run$dirs, recursive = TRUE), add = TRUE)
  bar <- progress_bar(length(starts), list(), "Counting blocks")
  if (!is.null(bar)) on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  hook <- getOption("torvalen.raster_block_hook")
  step <- function(i) {
    if (!is.null(hook)) hook(i)
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = i)
  }
  tally <- if (length(starts) > 1L && workers_chosen()) {
    count_on_workers(x, run, starts, sizes, levels, options$use_na, step, call)
  } else {
    terra_step(terra::readStart(x), call)
    on.exit(terra::readStop(x), add = TRUE)
    tally_blocks(x, seq_along(starts), starts, sizes, levels, options$use_na, step, call)
  }
  tally_table(tally, levels, names(x), options, call)
}

# Counts of the blocks `blocks` of `x` (being read), as a tally: the codes
# seen in each layer, in the order first seen (`known`: values, or positions
# in a categorical layer's table), and the combinations counted, one row each
# of `slots` (per layer 1 for a missing value, 1 + k for the k-th code) with
# its count in `counts`. Only combinations that occur are held, so a tally
# is never larger than the cells it counts.
tally_blocks <- function(x, blocks, starts, sizes, levels, use_na, step, call) {
  tally <- NULL
  for (b in seq_along(blocks)) {
    v <- terra_step(terra::readValues(x, starts[[b]], sizes[[b]], mat = TRUE), call)
    tally <- merge_tally(tally, block_tally(v, levels, use_na, call), call)
    step(blocks[[b]])
  }
  tally
}

# The tally of one block of values (cells x layers). Each layer's cells become
# codes into the values first seen in the block; the routine counts the
# codes' combinations (a missing value is code 0 when it is kept, and drops
# its cell otherwise).
block_tally <- function(v, levels, use_na, call) {
  known <- vector("list", ncol(v))
  for (j in seq_len(ncol(v))) {
    col <- v[, j]
    if (!is.null(levels[[j]])) col <- match(col, levels[[j]][[1]])
    known[[j]] <- unique(col[!is.na(col)])
    codes <- match(col, known[[j]])
    if (use_na) codes[is.na(codes)] <- 0L
    v[, j] <- codes
  }
  check_tally_size(known, call)
  # Cells counted: all of them when a missing value is a category.
  used <- if (use_na || !anyNA(v)) NULL else stats::complete.cases(v)
  if (!is.null(used) && !any(used)) {
    return(list(known = known, slots = matrix(0L, 0L, ncol(v)), counts = numeric(0)))
  }
  probs <- run_routine(`_torvalen_RcppDiscMat2PFM`, v, 0, call = call)
  # The routine's categories are the codes present in the cells counted,
  # ascending; each count is probability times cells counted, correctly
  # rounded back (exact, see joint_table()).
  present <- lapply(seq_len(ncol(v)), function(j) {
    codes <- if (is.null(used)) v[, j] else v[used, j]
    which(tabulate(codes + 1L, length(known[[j]]) + 1L) > 0L)
  })
  counts <- round(as.vector(probs) * if (is.null(used)) nrow(v) else sum(used))
  held <- which(counts > 0)
  at <- arrayInd(held, dim(probs))
  slots <- vapply(seq_len(ncol(v)), function(j) present[[j]][at[, j]], integer(length(held)))
  list(known = known, slots = matrix(slots, length(held)), counts = counts[held])
}

# Two tallies as one: the codes of `b` are looked up among those of `a`, new
# ones appended, and the counts of equal combinations added.
merge_tally <- function(a, b, call) {
  if (is.null(a)) return(b)
  known <- a$known
  slots <- b$slots
  for (j in seq_along(known)) {
    known[[j]] <- c(known[[j]], setdiff(b$known[[j]], known[[j]]))
    slots[, j] <- c(1L, match(b$known[[j]], known[[j]]) + 1L)[slots[, j]]
  }
  check_tally_size(known, call)
  slots <- rbind(a$slots, slots)
  # Each combination as one number (exact: the table has fewer than 2^31 cells).
  strides <- cumprod(c(1, lengths(known) + 1)[seq_along(known)])
  key <- as.vector((slots - 1L) %*% strides)
  first <- !duplicated(key)
  list(known = known, slots = slots[first, , drop = FALSE],
       counts = as.vector(rowsum(c(a$counts, b$counts), key, reorder = FALSE)))
}

# Values seen so far already make a table larger than R can hold: the same
# error as for a data frame, before any array of that size is asked for.
check_tally_size <- function(known, call) {
  cells <- prod(as.numeric(lengths(known)))
  if (cells > .Machine$integer.max) {
    abort("too_large", sprintf("The joint table of 'x' would have at least %.0f cells, more than %d.",
                               cells, .Machine$integer.max), call)
  }
}

# The table of a tally: categories in order (values ascending, a category
# table's order, a missing value last), only those that some counted cell
# holds, then the floor and the normalisation as the routine applies them.
tally_table <- function(tally, levels, names, options, call) {
  if (length(tally$counts) == 0L) abort("bad_input", "'x' has no cell without a missing value.", call)
  labels <- vector("list", length(tally$known))
  position <- labels
  for (j in seq_along(tally$known)) {
    known <- tally$known[[j]]
    # Slots in category order: the codes by value (or table position), then
    # the missing value; only those a counted combination holds.
    slots <- c(order(known) + 1L, 1L)
    slots <- slots[slots %in% tally$slots[, j]]
    values <- known[slots[slots > 1L] - 1L]
    labels[[j]] <- c(if (is.null(levels[[j]])) number_labels(values) else as.character(levels[[j]][[2]])[values],
                     if (1L %in% slots) NA_character_)
    position[[j]] <- match(seq_len(length(known) + 1L), slots)
  }
  dims <- lengths(labels)
  cells <- table_cells(labels)
  if (cells > .Machine$integer.max) {
    abort("too_large", sprintf("The joint table of 'x' would have %.0f cells, more than %d.",
                               cells, .Machine$integer.max), call)
  }
  counts <- array(0, dims)
  at <- vapply(seq_along(dims), function(j) position[[j]][tally$slots[, j]], integer(length(tally$counts)))
  counts[matrix(at, length(tally$counts))] <- tally$counts
  floor <- options$floor
  out <- if (options$counts) {
    if (floor > 0) counts[counts < floor] <- floor
    if (floor == trunc(floor) && floor <= .Machine$integer.max) storage.mode(counts) <- "integer"
    counts
  } else {
    normalise_counts(counts, floor)
  }
  names(labels) <- names
  dimnames(out) <- labels
  class(out) <- "table"
  out
}

# The routine's normalisation, step for step, so that the probabilities are
# the same to the bit: every cell at or below `floor` raised to it, the cells
# summed one after another in double precision, each divided by the sum. A
# sum of whole numbers below 2^53 is exact in any order, so R's sum() serves;
# otherwise the cells are added in order. Finite cells whose sum overflows
# are first scaled by the largest.
normalise_counts <- function(cells, floor) {
  raise <- floor >= cells
  if (any(raise)) cells[raise] <- floor
  in_order <- function(v) {
    if (all(v == trunc(v)) && sum(v) < 2^53) return(sum(v))
    s <- 0
    for (c in v) s <- s + c
    s
  }
  total <- in_order(cells)
  if (total == Inf && max(cells) < Inf) {
    cells <- cells / max(cells)
    total <- in_order(cells)
  }
  cells / total
}

# Counts the blocks on the future plan's workers, a chunk of consecutive
# blocks per future; each returns its tally, merged here in order.
count_on_workers <- function(x, run, starts, sizes, levels, use_na, step, call) {
  recipe <- worker_recipe(x, run, call)
  chunks <- chunk_blocks(length(sizes))
  launch <- function(k) {
    blocks <- chunks[[k]]
    worker_step(future::future(
      count_chunk(recipe, blocks, starts[blocks], sizes[blocks], levels, use_na),
      seed = NULL, packages = "torvalen",
      globals = list(count_chunk = count_chunk, recipe = recipe, blocks = blocks, starts = starts,
                     sizes = sizes, levels = levels, use_na = use_na)
    ), call)
  }
  n <- length(chunks)
  ahead <- min(n, max(1, future::nbrOfWorkers()))
  jobs <- vector("list", n)
  for (k in seq_len(ahead)) jobs[[k]] <- launch(k)
  hook <- getOption("torvalen.raster_chunk_hook")
  tally <- NULL
  for (k in seq_len(n)) {
    part <- worker_step(future::value(jobs[[k]]), call)
    jobs[k] <- list(NULL)
    if (k + ahead <= n) jobs[[k + ahead]] <- launch(k + ahead)
    tally <- merge_tally(tally, part, call)
    for (i in chunks[[k]]) step(i)
    if (!is.null(hook)) hook(k)
  }
  tally
}

# On a worker: the tally of blocks `blocks` of the raster a recipe describes.
count_chunk <- function(recipe, blocks, starts, sizes, levels, use_na) {
  small_gdal_cache()
  x <- reopen(recipe)
  terra_step(terra::readStart(x), NULL)
  on.exit(terra::readStop(x), add = TRUE)
  tally_blocks(x, blocks, starts, sizes, levels, use_na, function(i) NULL, NULL)
}
