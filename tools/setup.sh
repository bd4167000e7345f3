#!/usr/bin/env bash
# Installs, from Debian's packages, everything that building, testing,
# benchmarking and documenting torvalen needs (the pkgdown site and its
# check in headless Chromium included), then the current stack, the latest
# releases of the peers, into .cran/current (tools/setup_current.R).
# Idempotent: when everything is already installed it only asks dpkg and
# compares the current stack with its record, and returns within seconds.
set -euo pipefail

packages=(
  make cmake g++ pkg-config valgrind clang libclang-rt-14-dev
  libgtest-dev libbenchmark-dev
  r-base-dev r-cran-rcpp r-cran-testthat r-cran-roxygen2
  r-cran-collapse r-cran-data.table r-cran-bench r-cran-terra
  r-cran-spdep r-cran-spdata r-cran-knitr r-cran-rmarkdown pandoc
  clang-format r-cran-lintr r-cran-sf r-cran-tibble r-cran-future r-cran-future.batchtools r-cran-future.apply r-cran-parallelly r-cran-cli
  r-cran-dplyr r-cran-plm r-cran-bit64 r-cran-xts r-cran-zoo r-cran-stars
  r-cran-pkgdown chromium nodejs fonts-dejavu-core fonts-liberation
  libgdal-dev libgeos-dev libproj-dev libudunits2-dev libssl-dev libtbb-dev
  postgresql libpq-dev r-cran-dbi r-cran-dbplyr r-cran-rsqlite r-cran-withr
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash "$(dirname "$0")/setup_db.sh"
echo "setup: all build, test and benchmark dependencies present"

# The current stack builds from source (the system libraries above), from the
# repositories R is configured with.
cd "$(dirname "$0")/.."
Rscript tools/setup_current.R
