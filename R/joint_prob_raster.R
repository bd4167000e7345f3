#' @section Rasters:
#' A terra `SpatRaster` is a table whose variables are its layers and whose
#' rows are its cells, with the categories they have in
#' `terra::as.data.frame(x, na.rm = FALSE)`. A categorical layer (a terra
#' factor) has its category labels, in the order they first appear in its
#' category table: codes that share a label are one category, and codes
#' labelled `NA` or missing from the table are missing values (number labels
#' are numbers, ordered by value). Labels that are not numbers are factor
#' levels there: each is a category, held by a cell or not, unless
#' `drop = TRUE`. Logical layers have `FALSE` and `TRUE`,
#' other layers their values. The raster is read in blocks of rows, within
#' terra's memory options, so a stack of any size is tabulated in bounded
#' memory: each block's values are counted where terra returns them into a
#' tally of the combinations met so far (never larger than the cells it
#' counts), tallies merge exactly, and the floor and the normalisation are
#' applied once, at the end.
#' The result is the same to the bit as `joint_prob()` on the cells as a data
#' frame (`terra::as.data.frame(x, na.rm = FALSE)`). In interactive sessions a
#' progress bar is shown for runs of more blocks than terra's `progress`
#' option. With `w = "area"`, each cell counts its area in square metres, as
#' `terra::cellSize(x, mask = FALSE, unit = "m")` gives it, computed with the
#' blocks: for a lon/lat raster once per row (a cell's area depends on its
#' row alone), for other coordinate systems by `terra::cellSize()` on each
#' block's rows. With `sparse = TRUE` the tally is listed as it is: no table
#' of the raster's size is made. With a `future` plan other than sequential, the blocks are counted
#' by the plan's workers in a few chunks (see [grid_lag()], section Workers,
#' for the plans and `options(torvalen.raster_chunks = )`), with the same
#' result as a sequential run.
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   cover <- terra::rast(nrows = 10, ncols = 10, vals = rep(1:4, 25), names = "cover")
#'   levels(cover) <- data.frame(value = 1:4, cover = c("forest", "crop", "urban", "water"))
#'   height <- terra::rast(nrows = 10, ncols = 10, vals = rep(c(100, 200), each = 50), names = "height")
#'   print(joint_prob(c(cover, height), counts = TRUE))  # a stack of any size, block by block
#'   print(joint_prob(cover, w = "area", counts = TRUE))  # square metres of each class
#' }
#' @rdname joint_prob
#' @export
joint_prob.SpatRaster <- function(x, ..., floor = 0, counts = FALSE, # nolint: object_name_linter. terra's class name.
                                  useNA = "no", # nolint: object_name_linter. table()'s name.
                                  w = NULL, sparse = FALSE, drop = FALSE) {
  call <- verb_call("joint_prob")
  args <- dots_floor(call, floor, missing(floor), w, missing(w), ...)
  need_package("terra", "Tabulating a SpatRaster", call)
  raster_table(x, check_table_options(args$floor, counts, useNA, sparse, call, drop), args$w, call)
}

# The joint table of the layers of `x` with `options` (see
# check_table_options()) and weights `w`, for the verb called by `call`.
raster_table <- function(x, options, w, call) {
  settings <- raster_settings(call)
  if (terra::ncell(x) == 0 || terra::nlyr(x) == 0L) abort("bad_input", "'x' must not be empty.", call)
  if (!all(terra::hasValues(x))) abort("bad_input", "'x' has no cell values.", call)
  options$area <- area_plan(x, w, call)
  # A categorical layer's cells hold codes that its category table names.
  factors <- terra::is.factor(x)
  bools <- terra::is.bool(x)
  layers <- lapply(seq_len(terra::nlyr(x)), function(j) {
    layer_categories(if (factors[[j]]) terra::levels(x)[[j]], bools[[j]], options$drop)
  })
  levels <- vapply(layers, `[[`, integer(1), "levels")
  recode <- lapply(layers, `[[`, "recode")
  rows <- terra::nrow(x)
  height <- joint_block_rows(x)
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
    count_on_workers(x, run, starts, sizes, recode, options, step, settings, call)
  } else {
    tally_blocks(x, seq_along(starts), starts, sizes, recode, options, step, call)
  })
  if (length(tally$counts) == 0L) abort("bad_input", "'x' has no cell without a missing value.", call)
  joint_kernel(kernel_joint_finish, tally = tally, weighted = !is.null(options$area), floor = options$floor,
               counts = options$counts, use_na = options$use_na, sparse = options$sparse,
               levels = if (any(levels > 0L)) levels, labels = lapply(layers, `[[`, "label"), names = names(x),
               options = options, call = call)
}

# How cell areas are found for w = "area" (NULL for no weights): a lon/lat
# raster's area per row, computed once; for other coordinate systems the
# geometry from which each block's areas are computed.
area_plan <- function(x, w, call) {
  if (is.null(w)) return(NULL)
  if (!identical(w, "area")) {
    abort("bad_input", "'w' must be \"area\" (each cell weighted by its area) or NULL for a SpatRaster.", call,
          arg = "w")
  }
  crs <- terra::crs(x)
  if (!nzchar(crs)) {
    abort("bad_input", "w = \"area\" needs the raster's coordinate reference system: terra::crs(x) is empty.",
          call, arg = "w")
  }
  e <- as.vector(terra::ext(x))
  geometry <- list(xmin = e[["xmin"]], xmax = e[["xmax"]], ymax = e[["ymax"]], yres = terra::yres(x),
                   cols = terra::ncol(x), crs = crs)
  if (!terra::is.lonlat(x)) return(list(geometry = geometry))
  # Cells of a row of a lon/lat raster have one area: one column tells them.
  column <- terra::rast(nrows = terra::nrow(x), ncols = 1L, xmin = e[["xmin"]], xmax = e[["xmin"]] + terra::xres(x),
                        ymin = e[["ymin"]], ymax = e[["ymax"]], crs = crs)
  areas <- terra_step(terra::values(terra::cellSize(column, mask = FALSE, unit = "m"), mat = FALSE), call,
                      "bad_input", "w")
  list(rows = areas, cols = geometry$cols)
}

# The areas of the cells of `size` rows from row `start`, as
# terra::cellSize(x, mask = FALSE, unit = "m") gives them: of a lon/lat
# raster one a row (each shared by the row's `span` cells, which the kernel
# counts without a copy for each cell), else one a cell (`span` 1).
block_areas <- function(plan, start, size) {
  if (!is.null(plan$rows)) return(list(areas = plan$rows[start:(start + size - 1L)], span = plan$cols))
  g <- plan$geometry
  top <- g$ymax - (start - 1) * g$yres
  block <- terra::rast(nrows = size, ncols = g$cols, xmin = g$xmin, xmax = g$xmax, ymin = top - size * g$yres,
                       ymax = top, crs = g$crs)
  list(areas = terra::values(terra::cellSize(block, mask = FALSE, unit = "m"), mat = FALSE), span = 1L)
}

# Rows of a block for joint tables: about 2^18 cells. terra returns each
# block in a new vector, and blocks four times that size come in fresh memory
# each time (past what malloc reuses), whose first touch took longer than
# reading them (3x the time on a 3000^2 stack).
joint_block_rows <- function(x) block_rows(x, terra::ncol(x), terra::nlyr(x), 0L, preferred = 2^18)

# The tally of the blocks `blocks` of `x` (being read), each block's values
# (cells x layers, as terra gives them) counted in place by the kernel into
# the tally so far (see src/kernels/joint.cpp): each layer's values, in the
# order first seen, and the count of every combination met. Only
# combinations that occur are held, so a tally is never larger than the
# cells it counts, and tallies merge exactly. Stops before a block when
# `go_on()` is FALSE.
tally_blocks <- function(x, blocks, starts, sizes, recode, options, step, call, go_on = function() TRUE) {
  layers <- terra::nlyr(x)
  tally <- NULL
  for (b in seq_along(blocks)) {
    if (!go_on()) break
    values <- read_step(x, terra::readValues(x, starts[[b]], sizes[[b]]), call)
    weights <- if (is.null(options$area)) list(span = 1L) else block_areas(options$area, starts[[b]], sizes[[b]])
    tally <- kernel_joint_tally(values, width = layers, weights = weights$areas, span = weights$span, tally = tally,
                                recode = recode, use_na = options$use_na, sparse = options$sparse, call = call)
    # Garbage once counted: kept alive while the next block is read, a block
    # triples the time R's collector takes.
    rm(values)
    step(blocks[[b]])
  }
  tally
}

# A layer's categories as terra::as.data.frame() gives its cells, in the
# order joint_prob() gives a data frame's: how the kernel recodes its values
# (`recode`: NULL to take them as they are, or the values of the layer's
# category table, the category of each (NA for a missing value) and that of
# any other value) and what labels the categories it returns (`label`). A
# category table's labels name factor levels in the order they first
# appear, so codes that share a label are one category, and codes labelled
# NA or missing from the table are missing values; number labels are
# numbers, ordered by value. A logical layer's values are FALSE (0) and TRUE
# (any other). Labels that are not numbers are factor levels in
# terra::as.data.frame(), all of them categories (`levels`, their count)
# whether cells hold them or not, unless `drop`.
layer_categories <- function(level, bool, drop = FALSE) {
  if (!is.null(level)) {
    labels <- level[[2]]
    every <- 0L
    if (!inherits(labels, "numeric")) {
      labels <- as.character(labels)
      values <- unique(labels[!is.na(labels)])
      label <- function(k) values[k]
      if (!drop) every <- length(values)
    } else {
      values <- sort(unique(labels[!is.na(labels)]))
      label <- function(k) number_labels(values[k])
    }
    recode <- list(values = as.double(level[[1]]), codes = match(labels, values), other = NA_integer_)
    return(list(recode = recode, label = label, levels = every))
  }
  if (bool) {
    return(list(recode = list(values = 0, codes = 1L, other = 2L), label = function(k) c("FALSE", "TRUE")[k],
                levels = 0L))
  }
  list(recode = NULL, label = number_labels, levels = 0L)
}

# Counts the blocks on the future plan's workers, a chunk of consecutive
# blocks per future; each returns its tally, merged here in order.
count_on_workers <- function(x, run, starts, sizes, recode, options, step, settings, call) {
  launch <- function(recipe, blocks, dir) {
    worker_future("count_chunk", list(recipe, blocks, starts[blocks], sizes[blocks], recode, options, dir), call)
  }
  tally <- NULL
  run_chunks(x, run, length(starts), launch, settings, call, take_chunk = function(blocks, part) {
    tally <<- if (is.null(tally)) part else kernel_joint_merge(tally, part, sparse = options$sparse, call = call)
    for (i in blocks) step(i)
  })
  tally
}

# On a worker: the tally of blocks `blocks` of the raster a recipe describes.
count_chunk <- function(recipe, blocks, starts, sizes, recode, options, dir) {
  small_gdal_cache()
  x <- reopen(recipe)
  read_step(x, terra::readStart(x), NULL)
  on.exit(terra::readStop(x), add = TRUE)
  # The parent removes the folder to stop the run.
  tally_blocks(x, blocks, starts, sizes, recode, options, function(i) NULL, NULL, go_on = function() dir.exists(dir))
}
