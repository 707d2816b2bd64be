#!/usr/bin/env bash
# Installs the R packages Quorvel needs that this machine lacks: Debian's r-cran-* / r-bioc-*
# builds where apt is usable as root, CRAN otherwise. Packages already present are left alone.
# pandoc (for the vignette), qpdf (for the check of built documents) and clang-format (for the
# style check) come from Debian only; without pandoc the vignette is not built. Packages Debian
# does not build (nanoparquet) always come from CRAN.
set -euo pipefail
wanted="Rcpp cli parallelly testthat stringdist bench igraph Matrix irlba future
future.batchtools batchtools data.table roxygen2 knitr rmarkdown Biostrings ggplot2 ggseqlogo
nanoparquet"
cran_only="nanoparquet"
missing=""
for p in $wanted; do
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing="$missing $p"
done
need_tools=""
command -v pandoc >/dev/null 2>&1 || need_tools=pandoc
# qpdf: R CMD check --as-cran asks for it once the package has a built vignette
command -v qpdf >/dev/null 2>&1 || need_tools="$need_tools qpdf"
command -v clang-format >/dev/null 2>&1 || need_tools="$need_tools clang-format"
[ -z "$missing$need_tools" ] && exit 0
echo "installing:$missing $need_tools"
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  debs="$need_tools"
  from_cran=""
  for p in $missing; do
    case " $cran_only " in *" $p "*) from_cran="$from_cran $p"; continue ;; esac
    case "$p" in
      Biostrings) debs="$debs r-bioc-biostrings" ;;
      *) debs="$debs r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')" ;;
    esac
  done
  export DEBIAN_FRONTEND=noninteractive
  if [ -n "${debs// /}" ]; then
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $debs >/dev/null
  fi
  if [ -n "$from_cran" ]; then
    lib=$(Rscript -e 'cat(.libPaths()[1])')
    Rscript -e "install.packages(strsplit(trimws('$from_cran'), ' ')[[1]], lib = '$lib', repos = 'https://cloud.r-project.org')"
  fi
elif [ -n "$missing" ]; then
  lib=$(Rscript -e 'cat(.libPaths()[1])')
  cran=$(echo $missing | tr ' ' '\n' | grep -v '^Biostrings$' | tr '\n' ' ')
  Rscript -e "install.packages(strsplit('${cran% }', ' ')[[1]], lib = '$lib', repos = 'https://cloud.r-project.org')"
fi
