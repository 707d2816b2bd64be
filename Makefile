# Quorvel: set-up, build and checks. Every target installs what it needs first.
R ?= R
RSCRIPT ?= Rscript
FUZZ_CASES ?= 2000
# Compiler jobs for every build of the package (R CMD INSTALL and R CMD build read MAKE).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export QUORVEL_MAKE = make -j$(JOBS)

.PHONY: deps install docs demo test test-thread-limit bench bench-peers check sanitize fuzz \
	format format-check clean

deps:
	@bash tools/install-deps.sh

# Installs from the built tarball, so the vignette is built and installed with the package.
install: deps
	@rm -rf build-tarball && mkdir build-tarball
	cd build-tarball && MAKE="$$QUORVEL_MAKE" $(R) CMD build --no-manual .. >../install.log 2>&1 || { cat ../install.log; exit 1; }
	MAKE="$$QUORVEL_MAKE" $(R) CMD INSTALL --no-multiarch build-tarball/Quorvel_*.tar.gz >>install.log 2>&1 || { cat install.log; exit 1; }
	@rm -rf install.log build-tarball

# Regenerates the routine wrappers and, from the installed build, the help pages and NAMESPACE.
docs: deps
	$(RSCRIPT) -e 'Rcpp::compileAttributes()'
	$(MAKE) install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

# The suite once more with OpenMP's thread limit at 2, below the teams the tests ask for: every
# region must deal its work by the team that runs, never by the count it asked for. The shard
# files (one-thread workers), the child processes (which set their own limits) and the install
# check are left out.
test-thread-limit: install
	OMP_THREAD_LIMIT=2 QUORVEL_TEST_EXCLUDE='^(shards|child-process|install)$$' \
	  $(RSCRIPT) tools/run-tests.R

# Every script of bench/, or those named in BENCH (BENCH="motif encode"); BENCH_QUICK=1 makes it
# a short smoke run. Each script appends its tables to bench/results.md with the date, commit
# and machine.
BENCH ?=
bench: install
	$(RSCRIPT) bench/run.R $(BENCH)

# Quorvel beside the peer tool of ../shared/peers on the same files (skipped without that
# folder); not part of `make bench`. BENCH_QUICK=1 makes it a short smoke run.
bench-peers: install
	$(RSCRIPT) bench/peers.R

check: deps format-check
	bash tools/check.sh

sanitize: deps
	bash tools/sanitize.sh

fuzz: install
	FUZZ_CASES=$(FUZZ_CASES) $(RSCRIPT) tools/fuzz.R

# Every C++ file but the generated wrappers, in the repository's clang-format style.
CXX_FILES = $(filter-out src/RcppExports.cpp,$(wildcard src/*.cpp src/*.h bench/*.cpp))

format:
	clang-format -i --style=file $(CXX_FILES)

format-check:
	clang-format --dry-run --Werror --style=file $(CXX_FILES)

clean:
	rm -rf src/*.o src/*.so check
