#!/usr/bin/env bash
# Installs the R packages Quorvel needs that this machine lacks: Debian's r-cran-* builds
# where apt is usable as root, CRAN otherwise. Packages already present are left alone.
set -euo pipefail
wanted="Rcpp testthat stringdist bench"
missing=""
for p in $wanted; do
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing R packages:$missing"
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  debs=""
  for p in $missing; do debs="$debs r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"; done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $debs
else
  lib=$(Rscript -e 'cat(.libPaths()[1])')
  Rscript -e "install.packages(strsplit('${missing# }', ' ')[[1]], lib = '$lib', repos = 'https://cloud.r-project.org')"
fi
