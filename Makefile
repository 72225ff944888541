# Morvex: build, demo and tests. `make demo` runs the main job on the shipped
# example data; `make test` installs what is missing and runs both suites.
SHELL := /bin/bash
LIB      := $(CURDIR)/.lib
ASANLIB  := $(CURDIR)/.lib-asan
BUILD    := $(CURDIR)/build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
RHOME    := $(shell R RHOME)
export R_LIBS := $(LIB)

.PHONY: all deps install docs demo test test-r test-cpp validate check test-asan clean

all: install

deps:
	@bash tools/deps.sh

install:
	@bash tools/install.sh $(LIB)

docs: install
	Rscript --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(load_code = roxygen2::load_installed)'

demo: install
	@mkdir -p $(BUILD)
	@MORVEX_DEMO_DIR=$(BUILD)/demo Rscript --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); source(system.file("scripts", "demo.R", package = "morvex"))'

test: deps install
	@mkdir -p $(BUILD)
	@set +e; \
	Rscript --vanilla tools/run-testthat.R $(LIB) 2>&1 | tee $(BUILD)/testthat.log; \
	$(MAKE) --no-print-directory test-cpp 2>&1 | tee $(BUILD)/ctest.log; \
	bash tools/summary.sh $(BUILD)/testthat.log $(BUILD)/ctest.log

test-cpp:
	cmake -S tests/cpp -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/cpp -j $(JOBS) 2>&1 | grep -Ev '^\[|^(gmake|make)' || true
	cd $(BUILD)/cpp && ctest -j $(JOBS) --output-on-failure

# Slow statistical validations (sampler calibration, recovery of known values).
validate: deps install
	MORVEX_VALIDATE=1 Rscript --vanilla tools/run-testthat.R $(LIB)

check:
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	tar --exclude=./.git --exclude='./.lib*' --exclude=./build --exclude='*.o' --exclude='*.so' \
	    -cf - . | tar -C $(BUILD)/check -xf - && cd $(BUILD)/check && R CMD build --no-manual . >/dev/null
	cd $(BUILD)/check && _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 \
	    R CMD check --as-cran --no-manual morvex_*.tar.gz; \
	    rc=$$?; grep -E '^Status' morvex.Rcheck/00check.log; \
	    ! grep -qE '^\* .*(ERROR|WARNING)$$' morvex.Rcheck/00check.log && [ $$rc -eq 0 ]

# Both suites under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	R_MAKEVARS_USER=$(CURDIR)/tools/asan.mk bash tools/install.sh $(ASANLIB) --no-test-load
	R_LIBS=$(ASANLIB) R_HOME=$(RHOME) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LD_PRELOAD=$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so) \
	  $(RHOME)/bin/exec/R --vanilla --no-echo -f tools/run-testthat.R --args $(ASANLIB)
	cmake -S tests/cpp -B $(BUILD)/cpp-asan -DMORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(BUILD)/cpp-asan -j $(JOBS) 2>&1 | grep -Ev '^\[|^(gmake|make)' || true
	cd $(BUILD)/cpp-asan && ASAN_OPTIONS=detect_leaks=0 ctest -j $(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD) $(LIB) $(ASANLIB)
