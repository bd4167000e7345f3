# The two commands a user needs: `make demo` and `make test`.
# Both run the set-up script first; everything builds under build/.
RLIB    := $(CURDIR)/build/rlib
PKG     := torvalen
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := build/$(PKG)_$(VERSION).tar.gz
# The project library of packages Debian does not have (tools/setup_db.sh)
# comes after the package's own, before the system's libraries.
export R_LIBS := $(RLIB):$(CURDIR)/.cran/extra

.PHONY: setup update-current install install-current test-r-current install-user demo readme-figure test test-cpp test-sanitize test-r test-gctorture test-valgrind \
        check fuzz fuzz-ci bench bench-raster doc site test-site clean
.PHONY: check-fast quick lint format format-check doc-check makevars-check

setup:
	@bash tools/setup.sh

# The current stack (tools/setup_current.R): the latest releases of the peers
# and of their dependencies newer than Debian's, in .cran/current. setup
# installs it once and then only checks it; this resolves it again against the
# repositories and installs what has moved on.
CRAN_CURRENT := $(CURDIR)/.cran/current
update-current:
	Rscript tools/setup_current.R --update

$(CRAN_CURRENT)/STACK:
	Rscript tools/setup_current.R

# The fast developer install (no articles), used by the tests. It runs only
# when a file it installs (or a folder's list of files) is newer than the
# package in build/rlib, so it does not replace a current install-user build
# and its articles; `make -B install` forces it.
INSTALLED := $(RLIB)/$(PKG)/DESCRIPTION
# (demo/'s files only: `demo` names a target here.)
PKG_FILES := DESCRIPTION NAMESPACE LICENSE $(wildcard demo/*) \
  $(shell find R src man \( -name '*.o' -o -name '*.so' -o -name '*.dll' \) -prune -o -print)
install: setup $(INSTALLED)

$(INSTALLED): $(PKG_FILES)
	@mkdir -p $(RLIB)
	R CMD INSTALL --no-test-load -l $(RLIB) . >build/install.log 2>&1 || (cat build/install.log; exit 1)

# torvalen built against the current stack's Rcpp, into build/rlib-current. It
# builds in a copy of the sources, build/current-src, so that its objects and
# those of build/rlib, compiled against Debian's Rcpp, are never mixed; the
# copy keeps its objects between runs unless the stack has changed.
RLIB_CURRENT := $(CURDIR)/build/rlib-current
CURRENT_SRC := build/current-src/$(PKG)
# The database packages Debian lacks (.cran/extra) come after the stack's.
CURRENT_LIBS := $(RLIB_CURRENT):$(CRAN_CURRENT):$(CURDIR)/.cran/extra
INSTALLED_CURRENT := $(RLIB_CURRENT)/$(PKG)/DESCRIPTION
install-current: setup $(INSTALLED_CURRENT)

$(INSTALLED_CURRENT): $(PKG_FILES) $(CRAN_CURRENT)/STACK
	@cmp -s $(CRAN_CURRENT)/STACK build/current-src/STACK || rm -rf $(CURRENT_SRC)
	@mkdir -p $(CURRENT_SRC) $(RLIB_CURRENT)
	@cp $(CRAN_CURRENT)/STACK build/current-src/STACK
	@find $(CURRENT_SRC) -type f ! -name '*.o' ! -name '*.so' -delete
	@tar -cf - --exclude='*.o' --exclude='*.so' --exclude=src/kernels/shared DESCRIPTION NAMESPACE LICENSE R src man demo \
	  | tar -xf - -C $(CURRENT_SRC)
	R_LIBS=$(CRAN_CURRENT) R CMD INSTALL --no-test-load -l $(RLIB_CURRENT) $(CURRENT_SRC) \
	  >build/install-current.log 2>&1 || (cat build/install-current.log; exit 1)

# The install a user makes: the tarball with its articles built, as the README
# says (R CMD build, then R CMD INSTALL of the tarball), into build/rlib.
install-user: setup
	@mkdir -p $(RLIB)
	cd build && R CMD build --no-manual .. >build.log 2>&1 || (cat build.log; exit 1)
	R CMD INSTALL -l $(RLIB) $(TARBALL) >build/install.log 2>&1 || (cat build/install.log; exit 1)

# The demo on R's own data, on the install a user makes. Its plots go to
# build/demo (a PDF, and the README's figure as a PNG); it changes no tracked
# file.
demo: install-user
	TORVALEN_DEMO_DIR=$(CURDIR)/build/demo Rscript demo/torvalen.R

# The README's figure redrawn: the demo's PNG copied into man/figures.
readme-figure: demo
	cp build/demo/volcano-rings.png man/figures/volcano-rings.png
	@echo "readme-figure: man/figures/volcano-rings.png redrawn (commit it if git shows it changed)"

# The inner loop while working: build and install, the core tests and the R
# tests (about 2 minutes from a clean tree on 2 cores). `make test` stays the
# full gate; `quick` is the older name of this target.
check-fast: setup test-cpp test-r

quick: check-fast

# Every test: core tests plain and under sanitizers, R tests plain, on the
# current stack, under gctorture and under valgrind, R CMD check, a short run
# of each fuzzer, and the pkgdown site opened page by page in headless
# Chromium; first the style checks, each shown to fail on a damaged copy of
# the package.
# Last, the tarball that `check` built is installed into build/rlib, so the
# package the run leaves there has its articles, as a user's install does.
test: setup lint format-check doc-check makevars-check test-cpp test-sanitize test-r test-r-current test-gctorture check test-valgrind fuzz-ci test-site
	R CMD INSTALL -l $(RLIB) $(TARBALL) >build/install.log 2>&1 || (cat build/install.log; exit 1)

test-cpp:
	cmake -S tests/cpp -B build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/cpp -j2
	cd build/cpp && ctest --output-on-failure

test-sanitize:
	cmake -S tests/cpp -B build/cpp-sanitize -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
	cmake --build build/cpp-sanitize -j2
	cd build/cpp-sanitize && ctest --output-on-failure

test-gctorture: install
	Rscript tools/gctorture.R

# memcheck over the whole R test suite; any error in the package's own code
# fails the run (see tools/valgrind_check.sh).
test-valgrind: install
	bash tools/valgrind_check.sh

# `make fuzz` runs each fuzzer for FUZZ_SECONDS (default 60); CI runs 20 s each.
fuzz: setup
	bash tools/fuzz.sh

fuzz-ci: setup
	FUZZ_SECONDS=20 bash tools/fuzz.sh

test-r: install
	TORVALEN_TEST_WARNINGS=error Rscript tools/run_r_tests.R

# The R tests again on the current stack: its peers and their dependencies
# first on the library path, then Debian's for the rest.
test-r-current: install-current
	R_LIBS=$(CURRENT_LIBS) TORVALEN_TEST_STACK=$(CRAN_CURRENT) TORVALEN_TEST_WARNINGS=error Rscript tools/run_r_tests.R

check:
	@mkdir -p build
	cd build && R CMD build --no-manual .. >build.log 2>&1 || (cat build.log; exit 1)
	cd build && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=0 R CMD check --no-manual $(notdir $(TARBALL)) >check.log 2>&1 || (cat check.log; exit 1)
	@cat build/check.log | tail -n 3
	@Rscript tools/check_status.R build/$(PKG).Rcheck/00check.log

# The style checks (tools/style_check.sh) each first reject a copy of the
# package with a fault planted for them, then check the real tree.
# R style: lintr with the settings in .lintr; any lint fails.
lint: setup
	bash tools/style_check.sh lint

# C++ style: clang-format with .clang-format, in place (format) or as a check
# that changes nothing (format-check).
CXX_FORMATTED := $(wildcard src/*.h src/*.cpp src/kernels/*.h src/kernels/*.cpp src/kernels/core/*.h src/kernels/core/*.cpp tests/cpp/*.cpp tests/cpp/*.h tests/fuzz/*.cpp tests/fuzz/*.h)
format: setup
	clang-format -i $(CXX_FORMATTED)

format-check: setup
	bash tools/style_check.sh format $(CXX_FORMATTED)

# Makevars.win is Makevars itself (the kernels' library takes its ending
# from the routines' one), so a change to one must be made to both.
makevars-check:
	@cmp src/Makevars src/Makevars.win || (echo "src/Makevars.win differs from src/Makevars: copy it over"; exit 1)

# man/ and NAMESPACE regenerated in a copy of the package must equal the
# committed ones (make doc regenerates them here).
doc-check: setup
	bash tools/style_check.sh doc

# Every bench file against its peers, on the current stack (the releases a
# user installs, and torvalen built against its Rcpp); each file's rows go to
# bench/results/<file>.csv, from which the README's table is then rebuilt.
bench: install-current
	R_LIBS=$(CURRENT_LIBS) Rscript bench/run.R
	R_LIBS=$(CURRENT_LIBS) Rscript bench/readme_table.R

# Rasters written to file against terra, each run a process of its own with
# its peak memory (heavy: makes 8000^2 and 20000^2 inputs under build/ once),
# on the current stack too.
bench-raster: install-current
	R_LIBS=$(CURRENT_LIBS) Rscript bench/raster/run.R

# The pkgdown site (README, reference pages run with their examples, the
# vignette) from the package installed in build/rlib, into build/site. Offline:
# pkgdown is told not to look the package up on CRAN. Afterwards the empty
# logo <img> pkgdown writes when a package has no logo is dropped, and MathJax
# is pointed back at the CDN copy its integrity hash belongs to (the local path
# pkgdown writes instead is the build machine's and fails that hash). The search
# index is also written as a script, search-index.js, which pages read from
# disk can load where they may not fetch search.json (see pkgdown/extra.js).
# downlit links a function in the code to the packages that pages built before
# attached (terra, from the rasters article), so each article starts from none:
# head() and nrow() link to base R's pages.
site: install
	@rm -rf build/site
	Rscript -e 'options(pkgdown.internet = FALSE)' \
	  -e 'trace("build_article", quote(options(downlit.attached = NULL)), where = asNamespace("pkgdown"), print = FALSE)' \
	  -e 'pkgdown::build_site(".", lazy = FALSE, devel = FALSE, install = FALSE, new_process = FALSE, preview = FALSE)' \
	  >build/site.log 2>&1 || (cat build/site.log; exit 1)
	find build/site -name '*.html' -exec sed -i \
	  -e 's|<img src="" class="logo" alt="">||g' \
	  -e 's|file:///usr/share/javascript/mathjax/MathJax.js|https://cdnjs.cloudflare.com/ajax/libs/mathjax/2.7.5/MathJax.js|g' {} +
	{ printf 'window.siteSearchIndex = '; cat build/site/search.json; printf ';\n'; } >build/site/search-index.js
	@echo "site: build/site/index.html"

# Opens every page of the site in headless Chromium: fails on a JavaScript
# error, a missing local file, a missing, broken or blank image (also image
# files no page shows), a code block cut off, an empty "On this page" column,
# or a search box that finds nothing.
# Screenshots go to build/site-shots. A damaged copy of the site is checked
# first, to show that the checker catches each kind of fault.
test-site: site
	bash tools/site_check.sh

doc:
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf build src/*.o src/*.so src/kernels/*.o src/kernels/core/*.o src/kernels/shared
