#!/usr/bin/env bash
# Browser check of the built pkgdown site (make test-site).
#
# First a damaged copy of the site is checked, and each planted fault must be
# reported on its page while an untouched page still passes: this shows the
# checker can see what it is meant to see. Then the real site is checked; its
# result is this script's result, and its closing line is the last line.
set -euo pipefail
cd "$(dirname "$0")/.."

site=build/site
broken=build/site-broken
[[ -f $site/index.html ]] || { echo "site check: no $site (run make site)"; exit 1; }

rm -rf "$broken" build/site-broken-shots
cp -r "$site" "$broken"

# 1. an image file removed
rm "$broken/articles/torvalen_files/figure-html/grid-1.png"
# 2. an image file that does not decode
echo "not a png" >"$broken/articles/torvalen_files/figure-html/joint-1.png"
# 3. a blank (single-colour) figure in place of the README's figure
Rscript -e 'png(commandArgs(TRUE)[1], 800, 400); par(mar = c(0, 0, 0, 0)); plot.new(); invisible(dev.off())' \
  "$broken/reference/figures/volcano-rings.png"
# 4. a script that throws
sed -i 's|</body>|<script>window.torvalenMissing.run();</script></body>|' "$broken/reference/ts_lag.html"
# 5. a script that logs an error
sed -i 's|</body>|<script>console.error("planted console error");</script></body>|' "$broken/reference/joint_prob.html"
# 6. a stylesheet of the site that is not there
sed -i 's|</head>|<link rel="stylesheet" href="../missing-style.css"></head>|' "$broken/reference/grid_lag.html"
# 7. an <img> with an empty src
sed -i 's|<h1>|<img src="" alt=""><h1>|' "$broken/reference/lattice_lag.html"
# 8. code blocks that neither wrap nor scroll (the README's long lines cut off)
sed -i 's|</head>|<style>pre, pre code { white-space: pre !important; overflow: hidden !important; }</style></head>|' \
  "$broken/index.html"
# 9. an "On this page" column left empty (contents builder that does nothing)
sed -i 's|</head>|<script>window.Toc = { init: function () {} };</script></head>|' "$broken/articles/torvalen.html"
# 10. the contents removed, leaving an empty sidebar column
sed -i "s|</head>|<script>window.Toc = { init: function () { jQuery('#toc').remove(); } };</script></head>|" \
  "$broken/reference/ts_lag.html"
# 11. a contents link to a heading the page does not have
sed -i "s|</head>|<script>window.Toc = { init: function (o) { o.\$nav.append('<a href=\"#nowhere\">x</a>'); } };</script></head>|" \
  "$broken/reference/joint_prob.html"
# 12. a search box that nothing handles
sed -i 's|id="search-input"|id="search-box"|' "$broken/reference/lattice_lag.html"
# 13. a script that fetch()es one of the site's files
sed -i 's|</body>|<script>fetch("../search.json");</script></body>|' "$broken/reference/grid_lag.html"
# 14. a blank image published without any page showing it
Rscript -e 'png(commandArgs(TRUE)[1]); plot.new(); invisible(dev.off())' "$broken/reference/Rplot001.png"
# 15. a figure shown at a fifth of its width, its text too small to read
sed -i 's|</head>|<style>img { max-width: 20% !important; }</style></head>|' "$broken/articles/lattices.html"

# Seven pages and the unshown image fail; how many pass depends on how many
# pages the site has.
expect=(
  "articles/torvalen.html: missing image: torvalen_files/figure-html/grid-1.png"
  "articles/torvalen.html: broken image: torvalen_files/figure-html/joint-1.png did not decode"
  "index.html: blank figure: reference/figures/volcano-rings.png"
  "reference/ts_lag.html: JavaScript error: TypeError"
  "reference/joint_prob.html: console error: planted console error"
  "reference/grid_lag.html: resource failed to load (net::ERR_FILE_NOT_FOUND): file://"
  "reference/lattice_lag.html: broken image: <img> with (empty src)"
  "index.html: code block cut off: <pre>"
  "articles/torvalen.html: empty contents: \"On this page\" lists no headings"
  "reference/ts_lag.html: empty sidebar column: an <aside> with nothing in it"
  "reference/joint_prob.html: contents link to no heading: #nowhere"
  "reference/lattice_lag.html: search box does not work: typing"
  "reference/grid_lag.html: script reads a file with fetch(), which fails when the site is read from disk: file://"
  "reference/Rplot001.png: blank figure: reference/Rplot001.png is a single colour"
  "articles/lattices.html: small text: lattices_files/figure-html/"
  "ok   reference/index.html"
  "ok   reference/torvalen-package.html"
  "passed, 8 failed"
)

log=build/site-broken.log
status=0
node tools/site_check.js "$broken" build/site-broken-shots >"$log" 2>&1 || status=$?
missed=()
for e in "${expect[@]}"; do
  grep -qF -- "$e" "$log" || missed+=("$e")
done
if ((status == 0)) || ((${#missed[@]})); then
  echo "site check: the checker did not report the faults planted in $broken as expected"
  echo "  exit status: $status"
  for m in "${missed[@]}"; do echo "  not found: $m"; done
  echo "  its output:"
  sed 's/^/  | /' "$log"
  exit 1
fi
echo "site check: a damaged copy of the site was rejected, each of its 15 faults reported on its page"
rm -rf "$broken" build/site-broken-shots

node tools/site_check.js "$site" build/site-shots
