#!/usr/bin/env bash
# Developer build: copies the tree to /tmp/qv-NAME, regenerates the Rcpp glue there and
# installs into /tmp/qv-lib-NAME, so that several builds can run side by side.
# Use the result with: R_LIBS=/tmp/qv-lib-NAME Rscript ...
set -euo pipefail
name=${1:-dev}
src=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/qv-$name lib=/tmp/qv-lib-$name
mkdir -p "$work" "$lib"
rm -rf "$work" && mkdir -p "$work" && tar -C "$src" --exclude=.git --exclude="*.o" --exclude="*.so" -cf - . | tar -C "$work" -xf -
(cd "$work" && Rscript -e 'Rcpp::compileAttributes()' >/dev/null)
R CMD INSTALL --no-multiarch -l "$lib" "$work" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
echo "installed into $lib"
