# The project's commands.  Each installs what it needs when it is missing.
R ?= R
RSCRIPT ?= Rscript
LIB := .lib

.PHONY: all deps lib install example test core-test check document bench clean

all: test

deps:
	$(RSCRIPT) tools/install-deps.R test

# The package (code and help pages) in .lib; what the tests, the fuzz runs and
# the benchmarks use.
lib: deps
	@# R CMD INSTALL rebuilds an object only when its own source changed: after a
	@# header changed, every object is built again.
	@if [ -f src/morvathen.so ] && [ -n "$$(find src -name '*.h' -newer src/morvathen.so)" ]; then \
	  rm -f src/*.o src/*/*.o src/*.so; fi
	mkdir -p $(LIB)
	MAKEFLAGS=-j8 $(R) CMD INSTALL --library=$(LIB) . >$(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)

# The set-up command: the package with its vignette.  The vignette is rendered
# with the package just installed into inst/doc, and a second INSTALL (which
# finds the compiled objects up to date, a few seconds) installs it with its
# index, so that vignette("morvathen") finds it.
install: lib
	$(RSCRIPT) tools/install-deps.R vignette
	$(RSCRIPT) tools/build-vignettes.R $(LIB)
	MAKEFLAGS=-j8 $(R) CMD INSTALL --library=$(LIB) . >$(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)

# The main job on the example data the package ships.
example: lib
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); source("tools/main-job.R")'

# The whole test suite; last line "N passed, N failed".
test: lib
	$(RSCRIPT) tools/run-tests.R

# The numerical core and its own tests built with a plain C++17 compiler, no R
# (tests/core/Makefile), after a check that the core's Armadillo configuration
# is the package's (tools/check-core-config.sh, skipped without R); last line
# "core: N passed, N failed".
core-test:
	sh tools/check-core-config.sh
	$(MAKE) --no-print-directory -f tests/core/Makefile

document:
	$(RSCRIPT) tools/install-deps.R check
	$(MAKE) lib
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(load_code = "installed")'

check:
	$(RSCRIPT) tools/install-deps.R check
	rm -rf morvathen.Rcheck morvathen_*.tar.gz
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual morvathen_*.tar.gz

bench: lib
	$(RSCRIPT) tools/install-deps.R bench
	for f in bench/*.R; do $(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths()))' -e "source('$$f')"; done

clean:
	rm -rf $(LIB) inst/doc morvathen.Rcheck morvathen_*.tar.gz src/*.o src/*/*.o src/*.so output/core-test

# Reliability runs (tools/fuzz/harness.R).  fuzz: thousands of generated bad
# inputs against every native entry, each batch in a child R process under a
# time limit; failing cases are kept in tests/testthat/fuzz-regressions.R.
FUZZ_CASES ?= 4000
FUZZ_SEED ?= 1
.PHONY: fuzz fuzz-r sanitize memcheck
fuzz: lib
	$(RSCRIPT) tools/fuzz/fuzz.R --cases $(FUZZ_CASES) --seed $(FUZZ_SEED) --keep

# User inputs (trees, traits, rates, roots as people get them wrong) fed to the
# exported R functions (tools/fuzz/rinputs.R): a valid result or a clear error.
fuzz-r: lib
	$(RSCRIPT) tools/fuzz/rinputs.R --cases $(FUZZ_CASES) --seed $(FUZZ_SEED)

# The test suite and the fuzz cases under AddressSanitizer and UBSan, on a normal build
# (output/sanitize/lib) and on one with -DARMA_NO_DEBUG (output/sanitize/lib-nodebug).
sanitize: deps
	sh tools/sanitize.sh

# The test suite, and a short fuzz run, under valgrind's memcheck.
memcheck: lib
	sh tools/memcheck.sh
