# Morvex: build, demo and tests. `make demo` runs the main job on the shipped
# example data; `make test` installs what is missing and runs both suites.
SHELL := /bin/bash
LIB      := $(CURDIR)/.lib
ASANLIB  := $(CURDIR)/.lib-asan
BUILD    := $(CURDIR)/build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
RHOME    := $(shell R RHOME)
export R_LIBS := $(LIB)

# What an installed copy is built from. Directories are listed too: adding,
# removing or renaming a file changes its directory's time.
PKG_SOURCES := DESCRIPTION NAMESPACE \
  $(shell find R src data inst man \( -name '*.o' -o -name '*.so' -o -name '*.dll' \) -prune -o -print 2>/dev/null)
# The stamp lives inside the installed package, so a removed or replaced
# installation takes it along.
STAMP      := $(LIB)/morvex/sources.stamp
ASANSTAMP  := $(ASANLIB)/morvex/sources.stamp
# Stamps carry the time the build started: a source edited during a build is newer.
now        := date +%s.%N

# Compiles a GoogleTest build directory ($1) with its own status (the filter
# alone would report success), then runs it; no discovered test is a failure.
define build_and_ctest
	set -o pipefail; cmake --build $(1) -j $(JOBS) 2>&1 | { grep -Ev '^\[|^(gmake|make)' || true; }
	cd $(1) && $(2) ctest -j $(JOBS) --no-tests=error --output-on-failure
endef

.PHONY: all deps install docs demo test test-cpp validate check test-asan clean

all: install

deps:
	@bash tools/deps.sh

install: $(STAMP)

$(STAMP): $(PKG_SOURCES) tools/install.sh
	@t=$$($(now)); MAKEFLAGS=-j$(JOBS) bash tools/install.sh $(LIB) && touch -d @$$t $@

docs: install
	Rscript --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(load_code = roxygen2::load_installed)'

demo: install
	@mkdir -p $(BUILD)
	@MORVEX_DEMO_DIR=$(BUILD)/demo Rscript --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); source(system.file("scripts", "demo.R", package = "morvex"))'

# Exits non-zero when anything failed; the last line is "N passed, N failed".
test: deps install
	@mkdir -p $(BUILD)
	@set +e; \
	Rscript --vanilla tools/run-testthat.R $(LIB) 2>&1 | tee $(BUILD)/testthat.log; \
	$(MAKE) --no-print-directory test-cpp 2>&1 | tee $(BUILD)/ctest.log; \
	bash tools/summary.sh $(BUILD)/testthat.log $(BUILD)/ctest.log

test-cpp:
	cmake -S tests/cpp -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(call build_and_ctest,$(BUILD)/cpp,)

# Slow statistical validations (sampler calibration, recovery of known values).
validate: deps install
	MORVEX_VALIDATE=1 Rscript --vanilla tools/run-testthat.R $(LIB)
	MORVEX_VALIDATE=1 $(MAKE) --no-print-directory test-cpp

# R CMD check --as-cran of the built tarball. Its test installation goes into
# the private library, so the targets above use that build instead of
# compiling the package again. CHECK_ARGS adds options (CI passes --no-tests:
# its last stage runs the same suite against this installation).
CHECK_ARGS ?=
check:
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check $(LIB)
	@echo $$($(now)) > $(BUILD)/check.started
	tar --exclude=./.git --exclude='./.lib*' --exclude=./build --exclude='*.o' --exclude='*.so' \
	    -cf - . | tar -C $(BUILD)/check -xf - && cd $(BUILD)/check && R CMD build --no-manual . >/dev/null
	cd $(BUILD)/check && MAKEFLAGS=-j$(JOBS) _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 \
	    R CMD check --as-cran --no-manual $(CHECK_ARGS) -l $(LIB) morvex_*.tar.gz; \
	    rc=$$?; grep -E '^Status' morvex.Rcheck/00check.log; \
	    if grep -q '^\* DONE (morvex)' morvex.Rcheck/00install.out; then touch -d @$$(cat $(BUILD)/check.started) $(STAMP); fi; \
	    ! grep -qE '^\* .*(ERROR|WARNING)$$' morvex.Rcheck/00check.log && [ $$rc -eq 0 ]

# Both suites under AddressSanitizer and UndefinedBehaviorSanitizer. The R
# suite's replicates stay in one process: forked workers end without the
# leak check that runs at exit.
test-asan: $(ASANSTAMP)
	MORVEX_CORES=1 R_LIBS=$(ASANLIB) R_HOME=$(RHOME) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  LD_PRELOAD=$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so) \
	  $(RHOME)/bin/exec/R --vanilla --no-echo -f tools/run-testthat.R --args $(ASANLIB)
	cmake -S tests/cpp -B $(BUILD)/cpp-asan -DMORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	$(call build_and_ctest,$(BUILD)/cpp-asan,ASAN_OPTIONS=detect_leaks=0)

$(ASANSTAMP): $(PKG_SOURCES) tools/install.sh tools/asan.mk
	@t=$$($(now)); MAKEFLAGS=-j$(JOBS) R_MAKEVARS_USER=$(CURDIR)/tools/asan.mk \
	  bash tools/install.sh $(ASANLIB) --no-test-load && touch -d @$$t $@

clean:
	rm -rf $(BUILD) $(LIB) $(ASANLIB)
