#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran on the tarball, offline (no URL, incoming or time
# server checks). Fails on any ERROR or WARNING; a NOTE is listed but does not fail it.
set -euo pipefail
# Compiles on every core unless the Makefile says otherwise.
export MAKE="${QUORVEL_MAKE:-make -j$(nproc)}"
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/check
rm -rf "$out" && mkdir -p "$out" && cd "$out"
R CMD build --no-manual "$top" >build.log 2>&1 || { cat build.log; exit 1; }
export _R_CHECK_CRAN_INCOMING_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=FALSE _R_CHECK_SYSTEM_CLOCK_=FALSE
# The check builds without debug information (a user Makevars; src/Makevars is left alone):
# with it the library alone is over the 5 MB of the installed-size note.
printf 'CXX17FLAGS = -O2 -fstack-protector-strong -Wformat -Werror=format-security\n' >Makevars
export R_MAKEVARS_USER=$out/Makevars
R CMD check --no-manual --as-cran Quorvel_*.tar.gz >check.log 2>&1 || true
log=Quorvel.Rcheck/00check.log
grep -E "^\* checking .*(NOTE|WARNING|ERROR)$" -A8 "$log" || true
status=$(grep -E "^Status:" "$log" || echo "Status: check did not finish")
echo "$status"
case "$status" in
  *ERROR*|*WARNING*|*"did not finish"*) tail -40 check.log; exit 1 ;;
esac
