# terra options set for the rest of the calling test, then restored (last set,
# first restored, so that setting one twice still ends with the original).
local_terra_options <- function(..., .env = parent.frame()) {
  old <- terra::terraOptions(print = FALSE)[names(list(...))]
  terra::terraOptions(...)
  do.call(on.exit, list(bquote(do.call(terra::terraOptions, .(old))), add = TRUE, after = FALSE),
          envir = .env)
}
