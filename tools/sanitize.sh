#!/usr/bin/env bash
# Builds Quorvel with AddressSanitizer and UBSan through a temporary user Makevars (src/Makevars
# is left alone), installs it into a temporary library and runs the whole test suite with the
# sanitizer runtime preloaded. Any sanitizer report fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cat >"$tmp/Makevars" <<MV
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MV
mkdir -p "$tmp/lib" "$tmp/src"
tar -C "$top" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$tmp/src" -xf -
R_MAKEVARS_USER="$tmp/Makevars" R CMD INSTALL --preclean --no-test-load -l "$tmp/lib" "$tmp/src" \
  >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
cd "$top"
status=0
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
QUORVEL_SANITIZE=1 ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
R_LIBS="$tmp/lib" Rscript tools/run-tests.R >"$tmp/test.log" 2>&1 || status=$?
tail -3 "$tmp/test.log"
if grep -E "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$tmp/test.log"; then
  echo "sanitizer report above"; exit 1
fi
if [ "$status" != 0 ]; then cat "$tmp/test.log" | tail -60; exit "$status"; fi
echo "sanitizers: no report"
