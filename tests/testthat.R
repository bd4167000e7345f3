library(testthat)
library(torvalen)

test_check("torvalen")
