#!/usr/bin/env bash
# Style checks (make lint, make format-check, make doc-check):
#
#   tools/style_check.sh lint               R code against .lintr; any lint fails
#   tools/style_check.sh format FILE...     C++ against .clang-format, nothing changed
#   tools/style_check.sh doc                man/ and NAMESPACE as roxygen makes them
#
# A check that can never fail proves nothing, so each first runs on a damaged
# copy of the package, with a lint, a mis-formatted line and a roxygen comment
# changed without regenerating man/ planted in it, and must fail there and
# name its fault. Then it runs on the real tree; that result is the script's.
set -euo pipefail
cd "$(dirname "$0")/.."

check=${1:-}
shift || true

# The package's files, without builds, objects or fuzz corpora, into $2.
copy_package() {
  mkdir -p "$2"
  tar -C "$1" --exclude=./build --exclude=./.git --exclude=./.cran --exclude='*.o' --exclude='*.so' \
    --exclude=./tests/fuzz/corpus -cf - . | tar -C "$2" -xf -
}

# Each check runs in the package directory given as $1.
run_lint() {
  (cd "$1" && Rscript -e 'lints <- lintr::lint_package(); print(lints); quit(status = length(lints) > 0)')
}

run_format() {
  local dir=$1
  shift
  (cd "$dir" && clang-format --dry-run --Werror "$@")
}

# Regenerates man/ and NAMESPACE in a copy of $1 and shows how they differ.
run_doc() {
  local regen
  regen=$(mktemp -d)
  copy_package "$1" "$regen/pkg"
  local status=0
  (cd "$regen/pkg" && Rscript -e 'roxygen2::roxygenise(load_code = "source")' >"$regen/roxygen.log" 2>&1) || {
    cat "$regen/roxygen.log"
    rm -rf "$regen"
    return 1
  }
  diff -ru "$1/man" "$regen/pkg/man" || status=1
  diff -u "$1/NAMESPACE" "$regen/pkg/NAMESPACE" || status=1
  rm -rf "$regen"
  if ((status)); then echo "man/ or NAMESPACE differs from the roxygen comments in R/: run make doc"; fi
  return $status
}

run() {
  case $check in
    lint) run_lint "$1" ;;
    format) run_format "$1" "${files[@]}" ;;
    doc) run_doc "$1" ;;
  esac
}

# What the check must report on the damaged copy.
case $check in
  lint) expect=("R/checks.R:" "assignment_linter") ;;
  format) expect=("src/Shifting.cpp:" "clang-format-violations") ;;
  doc) expect=("man/ts_lag.Rd" "planted title") ;;
  *)
    echo "usage: tools/style_check.sh lint|format FILE...|doc" >&2
    exit 2
    ;;
esac
files=("$@")
if [[ $check == format ]] && ((${#files[@]} == 0)); then
  echo "style check format: no files given" >&2
  exit 2
fi

damaged=$(mktemp -d)
trap 'rm -rf "$damaged"' EXIT
copy_package . "$damaged"
# 1. a lint: `=` for assignment
echo 'planted_lint = 1' >>"$damaged/R/checks.R"
# 2. a mis-formatted line
echo 'int  planted_format=1 ;' >>"$damaged/src/Shifting.cpp"
# 3. a roxygen title changed without regenerating man/: the file's first
#    roxygen line is the title of man/ts_lag.Rd
sed -i "0,/^#' ./s/^\(#' .*\)$/\1, planted title/" "$damaged/R/ts_lag.R"
if cmp -s R/ts_lag.R "$damaged/R/ts_lag.R"; then
  echo "style check $check: R/ts_lag.R has no roxygen line to change"
  exit 1
fi

log=$damaged/check.log
status=0
run "$damaged" >"$log" 2>&1 || status=$?
missed=()
for e in "${expect[@]}"; do
  grep -qF -- "$e" "$log" || missed+=("$e")
done
if ((status == 0)) || ((${#missed[@]})); then
  echo "style check $check: did not reject the fault planted in a copy of the package"
  echo "  exit status: $status"
  for m in "${missed[@]}"; do echo "  not found: $m"; done
  echo "  its output:"
  sed 's/^/  | /' "$log"
  exit 1
fi
echo "style check $check: a damaged copy was rejected, its fault reported"

run .
echo "style check $check: passed"
