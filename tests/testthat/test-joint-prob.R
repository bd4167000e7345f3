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
  # A floor near the largest double overflows a plain sum of the cells.
  expect_identical(pfm(matrix(c(1, 2, 2)), 1e308), array(c(0.5, 0.5), 2L))
  expect_true(all(is.nan(pfm(example_mat, Inf))))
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

test_that("joint_prob matches prop.table(table()) with labels in category order", {
  cars <- mtcars[c("cyl", "gear", "am")]
  expect_equal(joint_prob(cars), prop.table(table(cars)))

  df <- data.frame(
    num = c(2.5, -1, 2.5, NA, -0, 0),
    fac = factor(c("lo", "hi", "hi", "lo", "mid", "hi"), levels = c("mid", "lo", "hi", "unused")),
    chr = c("b", "a", "b", "c", "a", "a"),
    lgl = c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE),
    stringsAsFactors = FALSE
  )
  p <- joint_prob(df, drop = TRUE)
  expect_s3_class(p, "table")
  # Row 4 is dropped with its "c"; -0 and 0 are one category; "unused" never
  # occurs, and drop = TRUE drops it.
  expect_identical(dimnames(p), list(num = c("-1", "0", "2.5"), fac = c("mid", "lo", "hi"),
                                     chr = c("a", "b"), lgl = c("FALSE", "TRUE")))
  expect_equal(p, prop.table(table(droplevels(df[-4, ]))))
  expect_equal(sum(p), 1)
  # Without drop, as in table(), it is a cell of no row.
  expect_equal(joint_prob(df), prop.table(table(df[-4, ])))
  expect_identical(dimnames(joint_prob(df))$fac, levels(df$fac))

  m <- cbind(c(1, 1, 2), c(5, 6, 6))
  p <- joint_prob(m, floor = 1)
  expect_identical(names(dimnames(p)), c("V1", "V2"))
  expect_equal(as.vector(p), c(1, 1, 1, 1) / 4)
})

test_that("joint_prob rejects bad input with classed errors naming the argument", {
  cases <- list(
    list(x = list(1, 2), floor = 0, msg = "'x' must be a vector, matrix or data frame."),
    list(x = NULL, floor = 0, msg = "'x' must be a vector, matrix or data frame."),
    list(x = as.raw(1:3), floor = 0, msg = "'x' must be a vector, matrix or data frame."),
    list(x = data.frame(), floor = 0, msg = "'x' must not be empty."),
    list(x = matrix(numeric(0), 2, 0), floor = 0, msg = "'x' must not be empty."),
    list(x = data.frame(a = c(NA, 1), b = c(1, NA)), floor = 0,
         msg = "'x' has no row without a missing value."),
    list(x = data.frame(a = rep(NA_real_, 1300), b = NA_real_, c = NA_real_), floor = 0,
         msg = "'x' has no row without a missing value."),
    list(x = data.frame(a = 1:2, z = I(list(1, 2))), floor = 0,
         msg = "Column 'z' of 'x' must be numeric, integer, logical, factor or character."),
    list(x = data.frame(a = 1:2, r = as.raw(c(1, 255))), floor = 0,
         msg = "Column 'r' of 'x' must be numeric, integer, logical, factor or character."),
    list(x = data.frame(a = 1:2), floor = NA, arg = "floor", msg = "'floor' must be one finite number."),
    list(x = data.frame(a = 1:2), floor = c(0, 1), arg = "floor", msg = "'floor' must be one finite number."),
    list(x = data.frame(a = 1:2), floor = "0", arg = "floor", msg = "'floor' must be one finite number."),
    list(x = data.frame(a = 1:2), floor = Inf, arg = "floor", msg = "'floor' must be one finite number."),
    list(x = as.data.frame(matrix(rep(1:200, 5), 200)), floor = 0, kind = "too_large",
         msg = "would have 320000000000 cells")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    what <- sprintf("case %d", i)
    e <- tryCatch(joint_prob(case$x, floor = case$floor), error = identity)
    expect_identical(class(e)[[1]], paste0("torvalen_error_", if (is.null(case$kind)) "bad_input" else case$kind),
                     info = what)
    expect_identical(e$arg, if (is.null(case$arg)) "x" else case$arg, info = what)
    expect_match(conditionMessage(e), case$msg, fixed = TRUE, info = what)
  }
})

test_that("every kind of column gives the table that table() gives", {
  set.seed(11)
  n <- 500
  pick <- function(values) sample(values, n, TRUE)
  columns <- list(
    codes = pick(1:4), wide_codes = pick(c(-3L, 0L, 7L, 1000L)), doubles = pick(c(-0.5, 0, 2.25)),
    factor_unused = factor(pick(c("b", "a")), levels = c("c", "b", "a", "z")),
    factor_na = factor(pick(c("lo", "hi", NA))), logical_na = pick(c(TRUE, FALSE, NA)),
    character = pick(c("x", "y", NA, "w")), ordered = factor(pick(1:3), ordered = TRUE),
    date = as.Date("2021-03-01") + pick(0:2)
  )
  combos <- list(c("codes", "wide_codes"), c("doubles", "factor_unused"), c("factor_na", "logical_na"),
                 c("character", "codes", "logical_na"), c("ordered", "date"), c("factor_unused", "character"))
  for (combo in combos) {
    df <- as.data.frame(columns[combo], stringsAsFactors = FALSE)
    # Categories are those of the complete rows, and every factor level
    # unless drop = TRUE.
    complete <- df[stats::complete.cases(df), , drop = FALSE]
    label <- paste(combo, collapse = " x ")
    expect_equal(joint_prob(df), prop.table(table(complete)), label = label)
    expect_equal(joint_prob(df, drop = TRUE), prop.table(table(droplevels(complete))), label = label)
  }
  # Strings first seen late, with and without missing values among them.
  late <- data.frame(s = c(rep("m", 1500), "a", NA, "z"), t = c(rep("m", 1500), "a", "b", "z"))
  expect_equal(joint_prob(late), prop.table(table(late[-1502, ])))
  expect_identical(dimnames(joint_prob(late["t"]))$t, c("a", "b", "m", "z"))
  # Factors whose levels could make a table too large, of which few are used.
  many <- as.character(1:50000)
  sparse <- data.frame(f = factor(c("7", "9", "7"), levels = many), g = factor(c("2", "2", "5"), levels = many))
  expect_equal(joint_prob(sparse, drop = TRUE), prop.table(table(droplevels(sparse))))
  expect_error(joint_prob(sparse), "2500000000 cells", class = "torvalen_error_too_large")
  listed <- joint_prob(sparse, sparse = TRUE, counts = TRUE)
  expect_identical(lapply(listed[1:2], levels), list(f = many, g = many))
  expect_identical(listed$n, c(1L, 1L, 1L))
  # A category present only in rows dropped for a missing value elsewhere.
  only_dropped <- data.frame(a = c(1, 2, 3), b = c("x", "y", NA))
  expect_identical(dimnames(joint_prob(only_dropped)), list(a = c("1", "2"), b = c("x", "y")))
  expect_equal(joint_prob(data.table::as.data.table(columns[c("codes", "character")])),
               prop.table(table(as.data.frame(columns[c("codes", "character")]))))
})

test_that("strings are categories by their text, whichever encoding R holds them in", {
  utf8 <- "\u00e9t\u00e9"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  native <- enc2native(utf8)
  # The same text as two or three strings of R's cache, which unique() and
  # table() take as one.
  v <- c(latin1, "b", utf8, NA, "B", native, latin1, "a", "\u00e9t\u00e9s", "b")
  expect_identical(Encoding(v[c(1, 3)]), c("latin1", "UTF-8"))
  counted <- joint_prob(v, counts = TRUE, useNA = "ifany")
  expect_equal(counted, table(v, useNA = "ifany"))
  expect_identical(dimnames(counted)$v, c(sort(unique(v)), NA))
  expect_identical(counted[[utf8]], 4L)
  # Thousands of strings, first met in any order, sorted as sort() sorts them.
  set.seed(12)
  words <- paste0(sample(c(letters, LETTERS), 3000, TRUE), sample(3000))
  df <- data.frame(w = sample(words, 2e4, TRUE), u = sample(c(utf8, latin1, "x"), 2e4, TRUE))
  expect_equal(joint_prob(df, counts = TRUE), table(df))
  expect_identical(dimnames(joint_prob(df))$w, sort(unique(df$w)))
})

test_that("counts, useNA = \"ifany\" and one-way tables are those of table()", {
  set.seed(5)
  n <- 400
  pick <- function(values) sample(values, n, TRUE)
  df <- data.frame(num = pick(c(0.5, 2.5, NA)), fac = factor(pick(c("b", "a", NA)), levels = c("b", "a", "z")),
                   lgl = pick(c(TRUE, FALSE, NA)), chr = pick(c("y", "x", NA)), int = pick(c(3L, -1L)),
                   stringsAsFactors = FALSE)
  complete <- droplevels(df[stats::complete.cases(df), ])
  kept <- df[stats::complete.cases(df), ]
  v <- df$num
  m <- cbind(a = pick(c(1, 2, NA)), b = pick(c(-0.25, 4)))
  # Rounding counts back from probabilities, on counts of every size up to 2^20.
  big <- rep(c(7.5, 1.5, 3.5), c(2^20 - 3, 2, 1))
  cases <- list(
    "data frame" = list(joint_prob(df, drop = TRUE), prop.table(table(complete))),
    "data frame, counts" = list(joint_prob(df, counts = TRUE, drop = TRUE), table(complete)),
    "data frame, counts, floor" = list(joint_prob(df, 2, counts = TRUE, drop = TRUE), pmax(table(complete), 2L)),
    "data frame, counts, fractional floor" = list(joint_prob(df, 0.5, counts = TRUE, drop = TRUE),
                                                  pmax(unclass(table(complete)), 0.5)),
    "data frame, ifany" = list(joint_prob(df, useNA = "ifany", drop = TRUE),
                               prop.table(table(droplevels(df), useNA = "ifany"))),
    "data frame, ifany, counts" = list(joint_prob(df, counts = TRUE, useNA = "ifany", drop = TRUE),
                                       table(droplevels(df), useNA = "ifany")),
    # The level "z" that no row holds is a cell, as in table().
    "data frame, all levels" = list(joint_prob(df), prop.table(table(kept))),
    "data frame, all levels, counts, floor" = list(joint_prob(df, 2, counts = TRUE), pmax(table(kept), 2L)),
    "data frame, all levels, ifany, counts" = list(joint_prob(df, counts = TRUE, useNA = "ifany"),
                                                   table(df, useNA = "ifany")),
    "matrix, ifany" = list(joint_prob(m, useNA = "ifany"), prop.table(table(as.data.frame(m), useNA = "ifany"))),
    "matrix, counts" = list(joint_prob(m, counts = TRUE), table(as.data.frame(m))),
    "vector" = list(joint_prob(v), prop.table(table(v))),
    "vector, ifany" = list(joint_prob(v, useNA = "ifany"), prop.table(table(v, useNA = "ifany"))),
    "factor vector, counts" = list(joint_prob(df$fac, counts = TRUE, drop = TRUE), table(droplevels(df$fac), dnn = "")),
    "factor vector, all levels, counts" = list(joint_prob(df$fac, counts = TRUE), table(df$fac, dnn = "")),
    "character vector" = list(joint_prob(df$chr, useNA = "ifany"), prop.table(table(df$chr, useNA = "ifany"))),
    "big counts" = list(joint_prob(big, counts = TRUE), table(big))
  )
  for (name in names(cases)) {
    expect_equal(cases[[name]][[1]], cases[[name]][[2]], ignore_attr = "class", tolerance = 1e-14, label = name)
    # Counts are exact, integers as table()'s unless the floor is fractional.
    if (grepl("counts", name)) {
      expect_identical(as.vector(cases[[name]][[1]]), as.vector(cases[[name]][[2]]), label = paste(name, "exact"))
    }
  }
  # NA and NaN are one missing category (table() keeps NaN apart).
  na_nan <- joint_prob(c(1, NA, NaN), useNA = "ifany", counts = TRUE)
  expect_identical(as.vector(na_nan), c(1L, 2L))
  expect_identical(dimnames(na_nan), dimnames(table(c(1, NA), useNA = "ifany")))
})

test_that("number labels come from the complete rows of the whole column", {
  # The first 1000 rows hold the values 1 and 2, but 1 only beside a missing
  # value: the complete rows hold 2 and 3, which a guess taken from every
  # first row would get wrong by having the right count.
  df <- data.frame(a = c(1, rep(2, 999), 3), b = c(NA, rep(1, 1000)))
  expected <- prop.table(table(df[-1, ]))
  expect_equal(joint_prob(df), expected)
  expect_equal(joint_prob(as.matrix(df)), expected)
  # Values first met late, sorted data.
  late <- c(rep(5.5, 1500), 0.5, 9.5)
  expect_identical(dimnames(joint_prob(late)), list(late = c("0.5", "5.5", "9.5")))
  # As many values as rows in one column: the bound on the table's size
  # that every column's values together give is not enough, and each
  # column's own values are counted.
  wide <- data.frame(a = seq_len(3000) + 0.5, b = rep(c(0.5, 1.5), 1500), c = rep(1:3 + 0.25, 1000))
  expect_equal(joint_prob(wide), prop.table(table(wide)))
  expect_equal(joint_prob(as.matrix(wide), counts = TRUE), table(as.data.frame(as.matrix(wide))))
  # Enough rows for a possibly too large table, few values: that bound does.
  few <- data.frame(a = rep(c(0.5, 1.5), 1000), b = rep(c(2.5, 3.5, 4.5, 5.5), 500), c = rep(1:5 + 0.5, 400))
  expect_equal(joint_prob(few), prop.table(table(few)))
  expect_equal(joint_prob(as.matrix(few)), prop.table(table(few)))
})

test_that("counts and useNA are checked, naming the argument", {
  df <- data.frame(a = 1:2)
  cases <- list(
    list(quote(joint_prob(df, counts = NA)), "counts"), list(quote(joint_prob(df, counts = "yes")), "counts"),
    list(quote(joint_prob(df, counts = c(TRUE, FALSE))), "counts"),
    list(quote(joint_prob(df, useNA = "sometimes")), "useNA"), list(quote(joint_prob(df, useNA = NA)), "useNA"),
    list(quote(joint_prob(1:2, useNA = TRUE)), "useNA")
  )
  for (case in cases) {
    what <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[2]], info = what)
    expect_match(conditionMessage(e), sprintf("'%s' must be", case[[2]]), fixed = TRUE, info = what)
  }
})

test_that("integers are read as they are and numbers near a run of whole numbers keep their own category", {
  # Whole numbers near one another and far apart, fractions beside them.
  df <- data.frame(i = c(1L, 100000L, -5L, NA, 2147483647L, -2147483647L, 1L, 3L),
                   d = c(-3, 0, 1e-20, 3, 5000.5, -4000, 1e7, -0))
  expect_identical(dimnames(joint_prob(df["i"]))$i, c("-2147483647", "-5", "1", "3", "100000", "2147483647"))
  expect_equal(joint_prob(df, counts = TRUE), table(df[stats::complete.cases(df), ]))
  expect_equal(joint_prob(df, counts = TRUE, useNA = "ifany"), table(df, useNA = "ifany"))
  expect_identical(dimnames(joint_prob(df$d))[[1]], c("-4000", "-3", "0", "1e-20", "3", "5000.5", "1e+07"))
})

test_that("many columns: combinations counted one by one, and an exact size when too large", {
  set.seed(2)
  # 16 columns of two values over 300 rows: 65536 cells, few of them held.
  bits <- sample(0:7, 300, TRUE)
  df <- as.data.frame(lapply(0:15, function(j) bitwAnd(bitwShiftR(bits, j %% 3), 1L) == 1L))
  expect_identical(joint_prob(df, counts = TRUE), table(df))
  # 29 columns: 2^29 cells, twice what a dense table may have; listed, the
  # two combinations that occur.
  wide <- as.data.frame(lapply(0:28, function(j) c(TRUE, FALSE, TRUE)))
  e <- expect_error(joint_prob(wide), class = "torvalen_error_too_large")
  expect_identical(conditionMessage(e), paste("The joint table of 'x' would have 536870912 cells, more than a dense",
                                              "table's 268435456: sparse = TRUE lists the combinations that occur."))
  listed <- joint_prob(wide, sparse = TRUE, counts = TRUE)
  expect_identical(listed$n, c(1L, 2L))
  expect_identical(as.character(listed[[29]]), c("FALSE", "TRUE"))
})

test_that("counts past the int range are stored as doubles", {
  finish <- get("tvk_joint_finish", asNamespace("torvalen"))
  tally <- function(count) list(keys = list(c(2, 1)), slots = matrix(1:2), counts = c(count, 1))
  int_max <- .Machine$integer.max
  for (count in c(int_max, int_max + 1, 2^53)) {
    for (floor in c(0, 2, 0.5)) {
      got <- .Call(finish, tally(count), FALSE, floor, TRUE, 0L, FALSE, NULL)
      label <- sprintf("count %.0f, floor %g", count, floor)
      expect_identical(typeof(got), if (count <= int_max && floor != 0.5) "integer" else "double", label = label)
      expect_identical(as.double(got), c(max(1, floor), count), label = label)
    }
  }
})

test_that("several vectors are tabulated as table() takes them, named as it names them", {
  cyl <- mtcars$cyl
  am <- factor(mtcars$am, labels = c("auto", "manual"))
  gear <- as.character(mtcars$gear)
  cases <- list(
    "unnamed expressions" = list(joint_prob(mtcars$cyl, mtcars$am), prop.table(table(mtcars$cyl, mtcars$am))),
    "symbols" = list(joint_prob(cyl, am, gear, counts = TRUE), table(cyl, am, gear)),
    "argument names" = list(joint_prob(x = cyl, y = am, counts = TRUE), table(x = cyl, y = am)),
    "a name and a symbol" = list(joint_prob(cyl, transmission = am), prop.table(table(cyl, transmission = am))),
    "floor by name" = list(joint_prob(cyl, am, floor = 2, counts = TRUE), pmax(table(cyl, am), 2L))
  )
  for (name in names(cases)) {
    expect_identical(dimnames(cases[[name]][[1]]), dimnames(cases[[name]][[2]]), label = name)
    expect_equal(cases[[name]][[1]], cases[[name]][[2]], tolerance = 1e-15, label = name)
  }
  # A single vector is unchanged: the one-way table named after it.
  expect_identical(joint_prob(cyl, counts = TRUE), table(cyl))
})

test_that("useNA = \"always\" gives every variable a missing category, as table() does", {
  a <- c(1, 2, NA, 2, 1)
  b <- c("x", "y", "y", "x", "z")
  f <- factor(c("p", "q", "p", "q", "p"))
  for (floor in c(0, 0.5)) {
    expect_equal(joint_prob(a, b, f, counts = TRUE, useNA = "always", floor = floor),
                 pmax(table(a, b, f, useNA = "always"), floor), ignore_attr = "class", label = paste("floor", floor))
  }
  expect_equal(joint_prob(data.frame(a, b), useNA = "always"), prop.table(table(a, b, useNA = "always")))
  expect_identical(joint_prob(b, useNA = "always", counts = TRUE), table(b, useNA = "always"))
})

test_that("vectors of different lengths and arguments that are not variables are refused, naming them", {
  a <- 1:4
  cases <- list(
    list(quote(joint_prob(a, 1:3)), "...", "The variables must have one length, not 4, 3."),
    list(quote(joint_prob(a, letters[1:4], 1:5)), "...", "not 4, 4, 5."),
    # The floor came second once: a number there is a variable now.
    list(quote(joint_prob(a, 0.5)), "...", "A floor is given as 'floor = '."),
    list(quote(joint_prob(a, list(1, 2, 3, 4))), "...", "Argument 2 of joint_prob() is not a vector or factor"),
    list(quote(joint_prob(a, matrix(1:8, 4))), "...", "Argument 2 of joint_prob() is not a vector or factor"),
    list(quote(joint_prob(a, dnn = NULL)), "dnn", "joint_prob() does not take an argument 'dnn' for this 'x'."),
    list(quote(joint_prob(data.frame(a), 1, 2)), "...", "takes no further unnamed argument")
  )
  for (case in cases) {
    what <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, case[[2]], info = what)
    expect_match(conditionMessage(e), case[[3]], fixed = TRUE, info = what)
  }
})

test_that("weights give xtabs()'s and qtab()'s sums and their shares", {
  set.seed(8)
  n <- 300
  df <- data.frame(a = sample(c(1, 2, 5, NA), n, TRUE), b = factor(sample(c("u", "v", "w"), n, TRUE)),
                   c = sample(c(TRUE, FALSE), n, TRUE))
  w <- round(runif(n, 0, 3), 2)
  complete <- stats::complete.cases(df)
  sums <- stats::xtabs(w ~ a + b + c, data = cbind(df, w = w))
  expect_identical(typeof(joint_prob(df, w = w, counts = TRUE)), "double")
  expect_equal(joint_prob(df, w = w, counts = TRUE), sums, ignore_attr = c("class", "call"))
  expect_equal(joint_prob(df, w = w), prop.table(sums), ignore_attr = c("class", "call"), tolerance = 1e-14)
  # Rows dropped for a missing value drop their weight.
  expect_equal(sum(joint_prob(df, w = w, counts = TRUE)), sum(w[complete]))
  q <- collapse::qtab(df$a[complete], df$b[complete], w = w[complete])
  expect_equal(as.vector(joint_prob(df$a, df$b, w = w, counts = TRUE)), as.vector(q))
  # A column named by `w` is the weights and no variable; integer weights,
  # a matrix and a floor in weight.
  expect_identical(joint_prob(cbind(df, wt = w), w = "wt"), joint_prob(df, w = w))
  expect_equal(joint_prob(df, w = rep(2L, n), counts = TRUE), 2 * table(df[complete, ]), ignore_attr = "class")
  m <- cbind(x = df$a, y = as.numeric(df$c))
  expect_equal(joint_prob(m, w = w, floor = 5, counts = TRUE),
               pmax(unclass(stats::xtabs(w ~ x + y, data = data.frame(m, w = w))), 5), ignore_attr = c("class", "call"))
})

test_that("a row of weight 0 is used: its categories are cells of weight 0", {
  got <- joint_prob(c("a", "b", "b", "c"), w = c(1, 0, 0, 3), counts = TRUE)
  expect_identical(dimnames(got)[[1]], c("a", "b", "c"))
  expect_identical(as.vector(got), c(1, 0, 3))
  expect_identical(as.vector(joint_prob(c("a", "b"), w = c(0, 0), counts = TRUE)), c(0, 0))
  expect_identical(as.vector(joint_prob(c("a", "b"), w = c(0, 0), floor = 1)), c(0.5, 0.5))
})

test_that("bad weights are refused, naming 'w'", {
  df <- data.frame(a = c(1, 2, NA), b = c("x", "y", "y"))
  cases <- list(
    list(c(1, NA, 1), "finite weights of 0 or more"), list(c(1, -1, 1), "finite weights of 0 or more"),
    list(c(1, Inf, 1), "finite weights of 0 or more"), list(c(1, NaN, 1), "finite weights of 0 or more"),
    list(c(1, 2), "one weight per row (3), not 2"), list(c(TRUE, TRUE, FALSE), "a numeric vector of weights"),
    list(factor(1:3), "a numeric vector of weights"), list(matrix(1, 3, 1), "a numeric vector of weights"),
    list(c(1e308, 1e308, 1), "sum past the largest number"), list(c(0, 0, 0), "are all 0"),
    list("nope", "names no column 'nope'"), list(c("a", "b"), "must name one column")
  )
  for (case in cases) {
    what <- paste(deparse(case[[1]]), collapse = "")
    e <- tryCatch(joint_prob(df, w = case[[1]]), error = identity)
    expect_s3_class(e, "torvalen_error_bad_input")
    expect_identical(e$arg, "w", info = what)
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = what)
  }
  # Weight only in rows dropped for a missing value: no probabilities.
  e <- expect_error(joint_prob(df, w = c(0, 0, 1)), class = "torvalen_error_bad_input")
  expect_match(conditionMessage(e), "The weights 'w' of the rows used sum to 0", fixed = TRUE)
  expect_identical(as.vector(joint_prob(df, w = c(0, 0, 1), counts = TRUE)), c(0, 0, 0, 0))
  expect_error(joint_prob(data.frame(w = 1:2), w = "w"), "besides the weights", class = "torvalen_error_bad_input")
})

test_that("sparse tables list the dense table's occupied cells in its order, with its labels", {
  set.seed(21)
  n <- 400
  df <- data.frame(num = sample(c(2.5, -1, 0, NA), n, TRUE),
                   fac = factor(sample(c("lo", "hi", NA), n, TRUE), levels = c("mid", "lo", "hi")),
                   chr = sample(c("b", "a", "c"), n, TRUE), stringsAsFactors = FALSE)
  w <- runif(n)
  # The dense table as a long frame (first variable fastest), occupied cells.
  long <- function(dense, value) {
    out <- as.data.frame(dense, responseName = value, stringsAsFactors = TRUE)
    occupied <- as.vector(joint_prob(df, counts = TRUE, useNA = use_na, w = weights) > 0 |
                            joint_prob(df, counts = TRUE, useNA = use_na) > 0)
    out <- out[occupied, ]
    rownames(out) <- NULL
    out
  }
  for (use_na in c("no", "ifany", "always")) {
    for (weights in list(NULL, w)) {
      for (floor in c(0, 0.75)) {
        label <- sprintf("useNA %s, weights %s, floor %g", use_na, !is.null(weights), floor)
        dense <- joint_prob(df, counts = TRUE, useNA = use_na, w = weights, floor = floor)
        listed <- joint_prob(df, counts = TRUE, useNA = use_na, w = weights, floor = floor, sparse = TRUE)
        expected <- long(dense, "n")
        expect_identical(lapply(listed, levels), lapply(expected, levels), label = label)
        expect_equal(listed, expected, label = label, ignore_attr = "row.names")
        probs <- joint_prob(df, useNA = use_na, w = weights, floor = floor, sparse = TRUE)
        dense_p <- joint_prob(df, useNA = use_na, w = weights, floor = floor)
        expect_equal(probs$p, long(dense_p, "p")$p, tolerance = 1e-14, label = label)
        # The cells not listed hold the floor's share.
        unlisted <- length(dense_p) - nrow(probs)
        expect_equal(sum(probs$p) + unlisted * min(dense_p), 1, label = label)
      }
    }
  }
  # Unnamed vectors are Var1, Var2; counts are integers without weights.
  listed <- joint_prob(c(2, 1, 2), c("b", "b", "a"), counts = TRUE, sparse = TRUE)
  expect_identical(listed, data.frame(Var1 = factor(c("2", "1", "2")), Var2 = factor(c("a", "b", "b")),
                                      n = c(1L, 1L, 1L)))
})

test_that("sparse tables have no size limit: four variables of 10000 categories", {
  set.seed(3)
  n <- 20000
  df <- as.data.frame(lapply(1:4, function(j) sample.int(10000, n, TRUE)))
  e <- expect_error(joint_prob(df), class = "torvalen_error_too_large")
  expect_match(conditionMessage(e), "sparse = TRUE", fixed = TRUE)
  listed <- joint_prob(df, counts = TRUE, sparse = TRUE)
  expect_identical(sum(listed$n), as.integer(n))
  expect_identical(nrow(listed), nrow(unique(df)))
  # Ordered as the dense table's cells: last variable slowest.
  key <- lapply(rev(listed[1:4]), function(v) as.integer(as.character(v)))
  expect_false(is.unsorted(do.call(order, key)))
  # Rows are distinct, with their counts.
  agg <- stats::aggregate(n ~ ., data = cbind(df, n = 1L), FUN = sum)
  agg <- agg[do.call(order, rev(agg[1:4])), ]
  expect_identical(listed$n, agg$n)
})

test_that("listings of large tables, sorted rather than tallied, hold the dense table's cells", {
  set.seed(31)
  n <- 3000
  # 251 x 151 x 120 cells with the missing categories: past the size from
  # which rows are sorted.
  df <- data.frame(x = sample(c(seq(0.5, 250), NA), n, TRUE), y = sample(c(sprintf("s%03d", 1:150), NA), n, TRUE),
                   z = sample(1:120, n, TRUE), stringsAsFactors = FALSE)
  w <- sample(c(0, 0.5, 1.25, 3), n, TRUE)
  for (use_na in c("no", "ifany", "always")) {
    rows <- joint_prob(df, counts = TRUE, useNA = use_na)
    occupied <- which(rows > 0)
    cell <- arrayInd(occupied, dim(rows))
    for (weights in list(NULL, w)) {
      dense <- joint_prob(df, counts = TRUE, useNA = use_na, w = weights)
      label <- sprintf("useNA %s, weights %s", use_na, !is.null(weights))
      listed <- joint_prob(df, counts = TRUE, useNA = use_na, w = weights, sparse = TRUE)
      expect_identical(lapply(listed[1:3], levels), lapply(dimnames(dense), function(l) l[!is.na(l)]), label = label)
      codes <- vapply(listed[1:3], function(f) {
        k <- as.integer(f)
        k[is.na(k)] <- nlevels(f) + 1L
        k
      }, integer(nrow(listed)))
      expect_identical(unname(codes), cell, label = label)
      expect_equal(listed$n, as.vector(dense)[occupied], label = label)
      p <- joint_prob(df, useNA = use_na, w = weights, floor = 0.75, sparse = TRUE)
      expect_equal(p$p, as.vector(joint_prob(df, useNA = use_na, w = weights, floor = 0.75))[occupied],
                   tolerance = 1e-13, label = label)
    }
  }
})

test_that("tables of millions of rows are the same on every thread count, listed or dense", {
  set.seed(31)
  n <- 2^21 + 4321
  df <- data.frame(a = sample.int(30, n, TRUE), b = sample(c(0.5, 1.25, NA, 9), n, TRUE),
                   f = factor(sample(c("p", "q", "r"), n, TRUE), levels = c("p", "q", "r", "s")))
  wide <- data.frame(a = sample.int(20000, n, TRUE), b = sample.int(20000, n, TRUE))
  w <- runif(n)
  tables <- function() {
    list(dense = joint_prob(df, w = w), counts = joint_prob(df, counts = TRUE, useNA = "ifany"),
         listed = joint_prob(df, w = w, sparse = TRUE, counts = TRUE),
         wide = joint_prob(wide, sparse = TRUE, counts = TRUE), wide_w = joint_prob(wide, sparse = TRUE, w = w))
  }
  one <- with_threads(1L, tables())
  for (threads in c(2L, 3L, 7L)) {
    expect_identical(with_threads(threads, tables()), one, label = paste(threads, "threads"))
  }
  # The listing holds the dense table's occupied cells, in its order.
  dense <- as.data.frame(with_threads(3L, joint_prob(df, w = w, counts = TRUE)), responseName = "n",
                         stringsAsFactors = TRUE)
  expect_equal(dense[dense$n > 0, ], one$listed, ignore_attr = TRUE)
  expect_identical(sum(one$wide$n), as.integer(n))
  expect_identical(one$counts, table(df, useNA = "ifany")[, , 1:4, drop = FALSE], ignore_attr = TRUE)
})
