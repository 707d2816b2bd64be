#!/usr/bin/env bash
# Builds Quorvel with AddressSanitizer and UBSan through a temporary user Makevars (src/Makevars
# is left alone), installs it into a temporary library and runs, with the sanitizer runtime
# preloaded, the test suite and then tools/leak-check.R under LeakSanitizer, which walks
# the failure paths of every routine in the harness table (tests/testthat/helper-routine-table.R):
# a native object left behind by an R error or long jump is a leak. The suite runs under
# OpenMP's thread limit of 2, below the teams the tests ask for, so every region must also deal
# its work by the team that runs. It leaves out, as `make test-thread-limit` does, the files of
# shards (R processes of one-thread workers, each of which would start under the sanitizers),
# of child processes (the failure paths they reach, the leak check walks here in-process) and
# of the install.
# R's own allocations, never freed before it exits, are suppressed by tools/lsan-suppressions.txt.
# Any sanitizer report fails the run.
set -euo pipefail
# Compiles on every core unless the Makefile says otherwise.
export MAKE="${QUORVEL_MAKE:-make -j$(nproc)}"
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
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
reports="ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior|Leak)Sanitizer"
status=0
LD_PRELOAD="$preload" QUORVEL_SANITIZE=1 OMP_THREAD_LIMIT=2 ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 \
QUORVEL_TEST_EXCLUDE='^(shards|child-process|install)$' \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
R_LIBS="$tmp/lib" Rscript tools/run-tests.R >"$tmp/test.log" 2>&1 || status=$?
tail -3 "$tmp/test.log"
if grep -E "$reports" "$tmp/test.log"; then
  echo "sanitizer report above"; exit 1
fi
# Failing tests are listed, and the leak check still runs: its report is worth having as well.
suite=$status
if [ "$suite" != 0 ]; then
  grep -E -A20 "(Failure|Error) \(" "$tmp/test.log" || tail -60 "$tmp/test.log"
fi
status=0
LD_PRELOAD="$preload" ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
LSAN_OPTIONS="suppressions=$top/tools/lsan-suppressions.txt:print_suppressions=0" \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
R_LIBS="$tmp/lib" Rscript tools/leak-check.R >"$tmp/leaks.log" 2>&1 || status=$?
if grep -qE "$reports" "$tmp/leaks.log"; then
  # The calls' outcomes, then each report with the frames in the package's own sources.
  sed -n '/Sanitizer\|runtime error:/q;/./p' "$tmp/leaks.log"
  grep -E "Sanitizer|runtime error:|leak of|$tmp/src/src/" "$tmp/leaks.log" | head -150
  echo "leak report above"; exit 1
fi
if [ "$status" != 0 ]; then tail -30 "$tmp/leaks.log"; exit "$status"; fi
grep -v '^$' "$tmp/leaks.log"
if [ "$suite" != 0 ]; then echo "sanitizers: no report, but the suite failed"; exit "$suite"; fi
echo "sanitizers: no report"
