# spdep's lists as the tests' references, without the warnings spdep 1.3 and
# later give when a list has units without neighbours or several sub-graphs:
# the tests' lattices have them on purpose. Any other warning passes.
spdep_quietly <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("sub-graph|no neighbours", conditionMessage(w))) invokeRestart("muffleWarning")
  })
}
