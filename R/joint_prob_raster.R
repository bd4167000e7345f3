#' @section Rasters:
#' A terra `SpatRaster` is a table whose variables are its layers and whose
#' rows are its cells, with the categories they have in
#' `terra::as.data.frame(x, na.rm = FALSE)`. A categorical layer (a terra
#' factor) has its category labels, in the order they first appear in its
#' category table: codes that share a label are one category, and codes
#' labelled `NA` or missing from the table are missing values (number labels
#' are numbers, ordered by value). Logical layers have `FALSE` and `TRUE`,
#' other layers their values. The raster is read in blocks of rows, within terra's
#' memory options, so a stack of any size is tabulated in bounded memory:
#' each block is counted by the same compiled routine, the counts are merged
#' exactly, and the floor and the normalisation are applied once, at the end.
#' Where every layer holds whole numbers in a small range (integer data types
#' without scale or offset, and categorical layers) and missing values are
#' dropped, each block goes to the routine as read, with no coding of its
#' values first; a block with values beyond the range seen so far widens it.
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
  settings <- raster_settings(call)
  options <- check_table_options(floor, counts, useNA, call)
  if (terra::ncell(x) == 0 || terra::nlyr(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  if (!all(terra::hasValues(x))) abort("bad_input", "'x' has no cell values.", call)
  # A categorical layer's cells hold codes that its category table names.
  factors <- terra::is.factor(x)
  levels <- lapply(seq_len(terra::nlyr(x)), function(j) if (factors[[j]]) terra::levels(x)[[j]])
  rows <- terra::nrow(x)
  height <- joint_block_rows(x)
  box <- if (options$use_na) NULL else value_box(x, levels, height * as.double(terra::ncol(x)))
  starts <- seq.int(1L, rows, by = height)
  sizes <- pmin(height, rows - starts + 1L)
  small_gdal_cache()
  run <- new.env(parent = emptyenv())
  on.exit(if (length(run$dirs)) unlink(run$dirs, recursive = TRUE), add = TRUE)
  bar <- progress_bar(length(starts), list(), "Counting blocks")
  hook <- settings$block_hook
  step <- function(i) {
    if (!is.null(hook)) hook(i)
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = i)
  }
  on_workers <- length(starts) > 1L && workers_chosen()
  if (!on_workers) {
    read_step(x, terra::readStart(x), call)
    on.exit(terra::readStop(x), add = TRUE)
  }
  tally <- with_bar(bar, if (on_workers) {
    count_on_workers(x, run, starts, sizes, levels, options$use_na, box, step, settings, call)
  } else {
    tally_blocks(x, seq_along(starts), starts, sizes, levels, options$use_na, box, step, call)
  })
  tally_table(tally, levels, terra::is.bool(x), names(x), options, call)
}

# Rows of a block for joint tables. Smaller blocks than for lags: a block's
# codes pass through several temporary copies, and the counts it leaves are
# small.
joint_block_rows <- function(x) block_rows(x, terra::ncol(x), terra::nlyr(x), 0L, preferred = 2^18)

# Counts of the blocks `blocks` of `x` (being read), as a tally: the codes
# seen in each layer, in the order first seen (`known`: values, or positions
# in a categorical layer's table), and the combinations counted, one row each
# of `slots` (per layer 1 for a missing value, 1 + k for the k-th code) with
# its count in `counts`. Only combinations that occur are held, so a tally
# is never larger than the cells it counts. With a `box` (see value_box()),
# blocks are counted in it while they fit; the others are coded.
tally_blocks <- function(x, blocks, starts, sizes, levels, use_na, box, step, call) {
  counter <- if (!is.null(box)) box_counter(box)
  tally <- NULL
  for (b in seq_along(blocks)) {
    v <- if (is.null(counter)) {
      read_block(x, starts[[b]], sizes[[b]], call)
    } else {
      count_block(counter, x, starts[[b]], sizes[[b]], call)
    }
    if (!is.null(v)) tally <- merge_tally(tally, block_tally(v, levels, use_na, call), call)
    step(blocks[[b]])
  }
  if (!is.null(counter) && !is.null(counter$counts)) tally <- merge_tally(tally, box_tally(counter, levels), call)
  tally
}

# The values of rows `row` .. `row + nrows - 1` of `x` (being read), cells x
# layers. Setting the dim copies them once (terra's mat = TRUE would copy
# them twice).
read_block <- function(x, row, nrows, call) {
  v <- read_step(x, terra::readValues(x, row, nrows), call)
  dim(v) <- c(length(v) %/% terra::nlyr(x), terra::nlyr(x))
  v
}

# Where every layer holds whole numbers in a small range, a block is counted
# without coding it: its values go to the routine as read, and the counts are
# added into a dense array over a box of values, lo[j] .. hi[j] per layer.
# Layers that qualify: categorical ones with whole category values, and those
# of an integer data type (or held in memory) with no scale or offset. The
# box starts from the category values or the layer's stored minimum and
# maximum (NA where none is stored) and widens to a block's values beyond
# it. NULL (every block coded) when a layer does not qualify, or for a box of
# more cells than `cap`: about a block's cells, so that a block's table is
# not larger than the block, and at most 2^20.
value_box <- function(x, levels, block_cells) {
  cap <- min(2^20, max(2^16, block_cells))
  kinds <- terra::datatype(x)
  plain <- apply(terra::scoff(x), 1L, function(s) identical(as.double(s), c(1, 0)))
  stored <- terra::hasMinMax(x)
  bounds <- if (any(stored)) terra::minmax(x)
  lo <- hi <- rep(NA_real_, length(levels))
  for (j in seq_along(levels)) {
    if (!plain[[j]]) return(NULL)
    if (!is.null(levels[[j]])) {
      values <- levels[[j]][[1]]
      if (!is.numeric(values) || length(values) == 0L || anyNA(values)) return(NULL)
      lo[[j]] <- min(values)
      hi[[j]] <- max(values)
    } else if (kinds[[j]] == "" || startsWith(kinds[[j]], "INT")) {
      if (stored[[j]]) {
        lo[[j]] <- bounds[1L, j]
        hi[[j]] <- bounds[2L, j]
      }
    } else {
      return(NULL)
    }
  }
  box <- list(lo = lo, hi = hi, cap = cap)
  if (!anyNA(lo) && !box_fits(box, lo, hi)) return(NULL)
  box
}

# Whether lo .. hi bound a box of whole numbers within the cap (each layer
# with one more value, for missing values).
box_fits <- function(box, lo, hi) {
  all(is.finite(c(lo, hi))) && all(c(lo, hi) == round(c(lo, hi))) && prod(hi - lo + 2) <= box$cap
}

# The counts of a box (an environment: blocks add to it in place).
box_counter <- function(box) {
  counter <- new.env(parent = emptyenv())
  counter$on <- TRUE
  counter$cap <- box$cap
  counter$lo <- box$lo
  counter$hi <- box$hi
  if (!anyNA(box$lo)) set_box(counter, box$lo, box$hi)
  counter
}

# Sets the box to lo .. hi (which holds the box so far), keeping the counts.
# A layer's missing values stand in as lo - 1, so that the routine drops no
# row: its dense array runs over lo - 1 .. hi, missing values first. The
# block goes to the routine with sentinel rows in it, row i holding the i-th
# value of every layer's lo - 1 .. hi (cycling through the shorter ones):
# every value of the box is then present, and a layer has as many categories
# as that range has values exactly when none of the block's values lies
# beyond it. The sentinels' own counts (`extra`) are taken off again.
set_box <- function(counter, lo, hi) {
  size <- as.integer(hi - lo + 2)
  counts <- array(0, size)
  if (!is.null(counter$counts)) {
    at <- lapply(seq_along(size), function(j) c(1, seq.int(2L, counter$size[[j]]) + counter$lo[[j]] - lo[[j]]))
    counts <- do.call(`[<-`, c(list(counts), at, list(value = counter$counts)))
  }
  m <- max(size)
  steps <- matrix(vapply(size, function(s) (seq_len(m) - 1L) %% s, integer(m)), m)
  strides <- cumprod(c(1, size))[seq_along(size)]
  counter$lo <- lo
  counter$hi <- hi
  counter$size <- size
  counter$strides <- strides
  counter$counts <- counts
  counter$sentinels <- steps + rep(lo - 1, each = m)
  counter$extra <- tabulate(as.vector(steps %*% strides) + 1L, length(counts))
  # Per layer, the cells of its missing value.
  counter$missing <- lapply(seq_along(size), function(j) which(slice.index(counts, j) == 1L))
}

# Reads rows `row` .. `row + nrows - 1` of `x` and counts them into the box,
# widening it once if some value lies beyond it: NULL when counted, else the
# values, to be coded. A block that does not fit even its own range holds
# other than whole numbers: no later block is tried. The block is changed in
# place (missing values and sentinels written in, and taken out again when
# it does not fit). Copies of a block cost as much as counting it: terra
# keeps a reference to the values it returns, so that setting their dim
# copies them once, and they are read here so that nothing else refers to
# the copy.
count_block <- function(counter, x, row, nrows, call) {
  v <- read_step(x, terra::readValues(x, row, nrows), call)
  dim(v) <- c(length(v) %/% terra::nlyr(x), terra::nlyr(x))
  n <- nrow(v)
  for (widened in c(FALSE, TRUE)) {
    if (!counter$on) break
    if (!is.null(counter$counts)) {
      missing <- which(is.na(v))
      layer <- (missing - 1L) %/% n + 1L
      was <- v[missing]
      v[missing] <- counter$lo[layer] - 1
      # The sentinels overwrite the first rows, counted here instead; a block
      # of no more rows than sentinels gets them appended.
      m <- nrow(counter$sentinels)
      head <- NULL
      if (n > m) {
        head <- v[seq_len(m), , drop = FALSE]
        v[seq_len(m), ] <- counter$sentinels
      }
      probs <- run_routine(`_torvalen_RcppDiscMat2PFM`, if (is.null(head)) rbind(v, counter$sentinels) else v, 0,
                           call = call)
      fits <- identical(dim(probs), counter$size)
      if (fits && !is.null(head)) {
        at <- head - rep(counter$lo - 1, each = m)
        fits <- all(at >= 0 & at < rep(counter$size, each = m) & at == round(at))
      }
      if (fits) {
        # Each count is probability times cells counted (all of them, none
        # missing), correctly rounded back (exact, see joint_table()).
        counts <- round(probs * (if (is.null(head)) n + m else n)) - counter$extra
        if (!is.null(head)) counts <- counts + tabulate(as.vector(at %*% counter$strides) + 1L, length(counts))
        # A layer's cells of its stand-in for missing values that hold more
        # than its missing values hold values lo - 1 too, beyond the box.
        fits <- all(vapply(counter$missing, function(cells) sum(counts[cells]), 0) == tabulate(layer, ncol(v)))
      }
      if (fits) {
        counter$counts <- counter$counts + counts
        return(NULL)
      }
      if (!is.null(head)) v[seq_len(m), ] <- head
      v[missing] <- was
      if (widened) counter$on <- FALSE
    }
    if (widened || !widen_box(counter, v)) break
  }
  v
}

# Widens the box to take in the values of block `v`: FALSE when it cannot,
# turning the box off when it would hold other than whole numbers, or too
# many cells, or when `v` fits its bounds already (and so failed on values
# that are not whole).
widen_box <- function(counter, v) {
  lo <- hi <- counter$lo
  for (j in seq_len(ncol(v))) {
    seen <- suppressWarnings(range(v[, j], counter$lo[[j]], counter$hi[[j]], na.rm = TRUE))
    lo[[j]] <- seen[[1L]]
    hi[[j]] <- seen[[2L]]
  }
  # A layer with no value yet (none stored, none in the block): its bounds
  # wait for another block.
  if (any(lo == Inf)) return(FALSE)
  if (identical(c(lo, hi), c(counter$lo, counter$hi)) || !box_fits(counter, lo, hi)) {
    counter$on <- FALSE
    return(FALSE)
  }
  set_box(counter, lo, hi)
  TRUE
}

# The tally of a box's counts, without the cells of missing values. A
# categorical layer's values become positions in its table; a value the
# table does not name is a missing value, so its cells are dropped too, as
# coding them would.
box_tally <- function(counter, levels) {
  held <- which(counter$counts > 0)
  slots <- arrayInd(held, counter$size)
  keep <- rowSums(slots == 1L) == 0L
  known <- vector("list", length(levels))
  for (j in seq_along(levels)) {
    values <- counter$lo[[j]] + seq_len(counter$size[[j]] - 1L) - 1
    if (!is.null(levels[[j]])) {
      codes <- match(values, levels[[j]][[1]])
      named <- c(FALSE, !is.na(codes))
      keep <- keep & named[slots[, j]]
      known[[j]] <- codes[!is.na(codes)]
      slots[, j] <- cumsum(named)[slots[, j]] + 1L
    } else {
      known[[j]] <- values
    }
  }
  list(known = known, slots = slots[keep, , drop = FALSE], counts = counter$counts[held][keep])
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

# The table of a tally: the codes of each layer become its categories as
# terra::as.data.frame() gives them (see layer_categories()), combinations
# that fall in one cell are added up, and a combination with a missing value
# is dropped unless missing values are kept. Categories come in order (a
# missing value last), only those that some counted cell holds; then the
# floor and the normalisation are applied as the routine applies them.
tally_table <- function(tally, levels, bools, names, options, call) {
  slots <- tally$slots
  counts <- tally$counts
  categories <- lapply(seq_along(levels), function(j) layer_categories(tally$known[[j]], levels[[j]], bools[[j]]))
  for (j in seq_along(categories)) {
    # Slot 1 is the missing value, slot 1 + k the k-th category.
    to <- c(1L, categories[[j]]$code + 1L)
    to[is.na(to)] <- 1L
    slots[, j] <- to[slots[, j]]
  }
  if (!options$use_na) {
    kept <- rowSums(slots == 1L) == 0L
    slots <- slots[kept, , drop = FALSE]
    counts <- counts[kept]
  }
  if (length(counts) == 0L) abort("bad_input", "'x' has no cell without a missing value.", call)
  labels <- vector("list", length(categories))
  position <- labels
  for (j in seq_along(categories)) {
    values <- categories[[j]]$values
    # Slots in category order, the missing value last; only those a counted
    # combination holds.
    order <- c(seq_along(values) + 1L, 1L)
    order <- order[order %in% slots[, j]]
    labels[[j]] <- c(categories[[j]]$label(values[order[order > 1L] - 1L]), if (1L %in% order) NA_character_)
    position[[j]] <- match(seq_len(length(values) + 1L), order)
  }
  dims <- lengths(labels)
  cells <- table_cells(labels)
  if (cells > .Machine$integer.max) {
    abort("too_large", sprintf("The joint table of 'x' would have %.0f cells, more than %d.",
                               cells, .Machine$integer.max), call)
  }
  at <- vapply(seq_along(dims), function(j) position[[j]][slots[, j]], integer(length(counts)))
  cell <- as.vector((matrix(at, length(counts)) - 1L) %*% cumprod(c(1, dims))[seq_along(dims)]) + 1
  # Codes of one category (labels shared, or values one logical) fall in one
  # cell: their counts are added, exactly, being whole numbers.
  if (anyDuplicated(cell)) {
    counts <- as.vector(rowsum(counts, cell, reorder = FALSE))
    cell <- unique(cell)
  }
  table <- array(0, dims)
  table[cell] <- counts
  floor <- options$floor
  out <- if (options$counts) {
    if (floor > 0) table[table < floor] <- floor
    if (floor == trunc(floor) && floor <= .Machine$integer.max) storage.mode(table) <- "integer"
    table
  } else {
    normalise_counts(table, floor)
  }
  names(labels) <- names
  dimnames(out) <- labels
  class(out) <- "table"
  out
}

# A layer's categories as terra::as.data.frame() gives its cells, in the
# order joint_prob() gives a data frame's: for the codes `known` (values, or
# positions in the layer's category table `level`), the category of each
# (`code`, NA for a missing value), the categories in order (`values`) and
# what labels them (`label`). A category table's labels name factor levels in
# the order they first appear, so rows that share a label are one category
# and rows labelled NA are missing values; number labels are numbers. A
# logical layer's values are FALSE and TRUE.
layer_categories <- function(known, level, bool) {
  if (!is.null(level)) {
    labels <- level[[2]]
    if (!inherits(labels, "numeric")) {
      labels <- as.character(labels)
      values <- unique(labels[!is.na(labels)])
      return(list(code = match(labels[known], values), values = values, label = identity))
    }
    known <- labels[known]
  } else if (bool) {
    known <- known != 0
  }
  values <- sort(unique(known[!is.na(known)]))
  list(code = match(known, values), values = values, label = if (bool) as.character else number_labels)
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
count_on_workers <- function(x, run, starts, sizes, levels, use_na, box, step, settings, call) {
  recipe <- worker_recipe(x, run, call)
  chunks <- chunk_blocks(length(sizes), settings$chunks)
  launch <- function(k) {
    blocks <- chunks[[k]]
    worker_step(future::future(
      count_chunk(recipe, blocks, starts[blocks], sizes[blocks], levels, use_na, box),
      seed = NULL, packages = "torvalen",
      globals = list(count_chunk = count_chunk, recipe = recipe, blocks = blocks, starts = starts,
                     sizes = sizes, levels = levels, use_na = use_na, box = box)
    ), call)
  }
  n <- length(chunks)
  ahead <- min(n, max(1, future::nbrOfWorkers()))
  jobs <- vector("list", n)
  for (k in seq_len(ahead)) jobs[[k]] <- launch(k)
  hook <- settings$chunk_hook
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
count_chunk <- function(recipe, blocks, starts, sizes, levels, use_na, box) {
  small_gdal_cache()
  x <- reopen(recipe)
  read_step(x, terra::readStart(x), NULL)
  on.exit(terra::readStop(x), add = TRUE)
  tally_blocks(x, blocks, starts, sizes, levels, use_na, box, function(i) NULL, NULL)
}
