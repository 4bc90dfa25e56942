# The project's commands.  Each installs what it needs when it is missing.
R ?= R
RSCRIPT ?= Rscript
LIB := .lib

.PHONY: all deps install example test check document bench clean

all: test

deps:
	$(RSCRIPT) tools/install-deps.R test

install: deps
	mkdir -p $(LIB)
	MAKEFLAGS=-j8 $(R) CMD INSTALL --library=$(LIB) . >$(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)

# The main job on the example data the package ships.
example: install
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); source("tools/main-job.R")'

# The whole test suite; last line "N passed, N failed".
test: install
	$(RSCRIPT) tools/run-tests.R

document:
	$(RSCRIPT) tools/install-deps.R check
	$(MAKE) install
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(load_code = "installed")'

check:
	$(RSCRIPT) tools/install-deps.R check
	rm -rf morvathen.Rcheck morvathen_*.tar.gz
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual morvathen_*.tar.gz

bench: install
	$(RSCRIPT) tools/install-deps.R bench
	for f in bench/*.R; do $(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths()))' -e "source('$$f')"; done

clean:
	rm -rf $(LIB) morvathen.Rcheck morvathen_*.tar.gz src/*.o src/*/*.o src/*.so
