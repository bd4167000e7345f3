# pkgdown runs each topic's examples with a recording graphics device that is
# ragg's png() under its default file name, so closing it leaves a blank
# Rplot001.png in reference/ (the plots themselves are saved as
# <topic>-<n>.png). No page shows that file: remove it so it is not published.
unlink(Sys.glob("Rplot[0-9][0-9][0-9].png"))
