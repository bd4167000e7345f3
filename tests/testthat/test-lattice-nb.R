# Contiguity of sf polygons, against spdep::poly2nb(snap = 0).

same_lists <- function(ours, theirs) {
  expect_s3_class(ours, "nb")
  for (a in c("region.id", "type", "sym")) expect_identical(attr(ours, a), attr(theirs, a), label = a)
  expect_identical(unclass(ours)[seq_along(ours)], unclass(theirs)[seq_along(theirs)])
}

# A square with lower left corner (x, y) and side s, as a ring matrix.
square <- function(x, y, s = 1) matrix(c(x, x + s, x + s, x, x, y, y, y + s, y + s, y), 5)

test_that("queen and rook lists equal poly2nb's on North Carolina and on grids", {
  skip_if_not_installed("sf")
  skip_if_not_installed("spdep")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  grid <- sf::st_make_grid(sf::st_as_sfc(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 7, ymax = 5))), n = c(7, 5))
  hex <- sf::st_make_grid(sf::st_as_sfc(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 6, ymax = 6))), n = c(5, 5),
                          square = FALSE)
  for (shape in list(nc = nc, grid = grid, hex = hex, nc_sfc = sf::st_geometry(nc))) {
    for (type in c("queen", "rook")) {
      same_lists(lattice_nb(shape, type), spdep_quietly(spdep::poly2nb(shape, queen = type == "queen", snap = 0)))
    }
  }
  # Counties are kept in their rows' order and names.
  some <- nc[c(5, 3, 9, 1), ]
  same_lists(lattice_nb(some), spdep_quietly(spdep::poly2nb(some, snap = 0)))
  expect_identical(attr(lattice_nb(some), "region.id"), c("5", "3", "9", "1"))
})

test_that("holes, multipolygons and corners count as poly2nb counts them", {
  skip_if_not_installed("sf")
  skip_if_not_installed("spdep")
  shapes <- sf::st_sfc(
    sf::st_polygon(list(square(0, 0, 4), square(1, 1, 2)[5:1, ])),      # 1: a square with a hole
    sf::st_polygon(list(square(1, 1, 2))),                               # 2: fills the hole
    sf::st_multipolygon(list(list(square(4, 4)), list(square(10, 0)))), # 3: touches 1 at a corner; 4 by an edge
    sf::st_polygon(list(square(11, 0))),                                 # 4
    sf::st_polygon(list(square(4, 0.5))),                                # 5: along 1's side, no shared vertex
    sf::st_polygon(list(square(20, 20)))                                 # 6: an island
  )
  queen <- lattice_nb(shapes)
  expect_identical(unclass(queen)[1:6], list(2:3, 1L, c(1L, 4L), 3L, 0L, 0L))
  same_lists(queen, spdep_quietly(spdep::poly2nb(shapes, snap = 0)))
  rook <- lattice_nb(shapes, type = "rook")
  expect_identical(unclass(rook)[1:6], list(2L, 1L, 4L, 3L, 0L, 0L))
  same_lists(rook, spdep_quietly(spdep::poly2nb(shapes, queen = FALSE, snap = 0)))
})

test_that("lattice_nb refuses what is not polygons, with classed errors", {
  skip_if_not_installed("sf")
  pts <- sf::st_sfc(sf::st_point(c(0, 0)), sf::st_point(c(1, 1)))
  mixed <- sf::st_sfc(sf::st_polygon(list(square(0, 0))), sf::st_point(c(1, 1)))
  empty <- sf::st_sfc(sf::st_polygon(list(square(0, 0))), sf::st_polygon())
  holed <- sf::st_sfc(sf::st_polygon(list(square(0, 0))), sf::st_polygon(list(square(1, 0))))
  holed[[2]][[1]][2, 1] <- NaN
  cases <- list(
    list(quote(lattice_nb(data.frame(a = 1))), "x", "'x' must be an sf data frame or geometry column"),
    list(quote(lattice_nb(pts)), "x", "'x' holds no polygons (feature 1 is a POINT)"),
    list(quote(lattice_nb(mixed)), "x", "Feature 2 of 'x' is a POINT among polygons: lattice_nb() needs"),
    list(quote(lattice_nb(empty)), "x", "Feature 2 of 'x' has an empty geometry"),
    list(quote(lattice_nb(holed)), "x", "'x' has a coordinate that is NA, NaN or infinite."),
    list(quote(lattice_nb(holed[1], type = "bishop")), "type", "'type' must be \"queen\" or \"rook\"."),
    list(quote(lattice_nb(holed[1], snap = 0)), "snap", "does not take an argument 'snap'"),
    list(quote(lattice_nb(holed[1], queen = FALSE)), "queen", "use type = \"rook\" for queen = FALSE")
  )
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[2]], label = deparse(case[[1]]))
    expect_match(conditionMessage(e), case[[3]], fixed = TRUE, label = deparse(case[[1]]))
    expect_identical(e$call[[1]], as.name("lattice_nb"))
  }
  # Geometries that are lists of something else fail in the kernel, not in R.
  odd <- list(structure(list(list(1)), class = c("XY", "POLYGON", "sfg")))
  e <- tryCatch(.Call(torvalen:::tvk_lattice_nb, odd, FALSE), error = identity)
  expect_s3_class(e, "torvalen_error_bad_input")
  expect_match(conditionMessage(e), "Feature 1 of 'x' holds a ring that is no matrix of coordinates.")
})

test_that("an sf lagged without nb uses lattice_nb and says to keep the list", {
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  torvalen_state <- get("state", envir = asNamespace("torvalen"))
  rm(list = ls(torvalen_state), envir = torvalen_state)
  expect_message(out <- lattice_lag(nc["SID79"], lag = 2), "keep 'nb <- lattice_nb(x)'", fixed = TRUE)
  expect_identical(out$SID79, lattice_lag(nc$SID79, lattice_nb(nc), 2))
  expect_silent(lattice_lag(nc["SID79"], lag = 1))
})
