# Developer commands.  `make demo` and `make test` work on a fresh machine:
# they install missing Debian packages first.

R ?= R
RSCRIPT ?= Rscript
BUILD := $(CURDIR)/build
RLIB := $(BUILD)/rlib
JOBS ?= 2
# Builds run against libzstd >= 1.5.7 (older releases decode some malformed
# frames to garbage) and liblz4 >= 1.10.0 (older ones make small frames three
# times as slow): when the system's are older, tools/with-sound-deps.sh builds
# them into build/deps once, from Debian's source packages, and points the
# build at them through PKG_CONFIG_PATH.
DEPS := $(BUILD)/deps
WITH_DEPS := tools/with-sound-deps.sh $(DEPS)

.PHONY: all deps install install-local install-local-docs tarball native native-asan test test-native \
	    test-native-asan test-r demo check docs clean bench fuzz-build fuzz \
	    fuzz-smoke check-valgrind test-native-old-zstd check-current-r \
	    native-zlib test-native-zlib

all: install-local

deps:
	tools/install-deps.sh build test

# The source tarball, built by R CMD build (which builds the vignettes), in
# build/tarball.
TARBALL_DIR := $(BUILD)/tarball
tarball:
	tools/install-deps.sh build vignettes
	rm -rf $(TARBALL_DIR) && mkdir -p $(TARBALL_DIR)
	cd $(TARBALL_DIR) && $(CURDIR)/$(WITH_DEPS) $(R) CMD build --no-manual $(CURDIR) \
	  > $(BUILD)/tarball.log 2>&1 || { cat $(BUILD)/tarball.log; exit 1; }
	./cleanup

# Install into R's default library, from the tarball: with the vignettes.
install: deps tarball
	$(WITH_DEPS) $(R) CMD INSTALL $(TARBALL_DIR)/quibra_*.tar.gz

# Install into build/rlib from the tarball, with the vignettes (the demo's
# install; install-local, which the tests use, skips building them).
install-local-docs: tarball
	mkdir -p $(RLIB)
	$(WITH_DEPS) $(R) CMD INSTALL --no-test-load --library=$(RLIB) $(TARBALL_DIR)/quibra_*.tar.gz \
	  > $(BUILD)/install.log 2>&1 || { cat $(BUILD)/install.log; exit 1; }

# Install into build/rlib, the library the tests and the demo use.
install-local:
	tools/install-deps.sh build
	mkdir -p $(RLIB)
	$(WITH_DEPS) $(R) CMD INSTALL --preclean --no-test-load --library=$(RLIB) . > $(BUILD)/install.log 2>&1 || { cat $(BUILD)/install.log; exit 1; }
	./cleanup

native:
	$(WITH_DEPS) cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(BUILD)/native -j $(JOBS)

native-asan:
	$(WITH_DEPS) cmake -S tests/native -B $(BUILD)/native-asan -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON > /dev/null
	cmake --build $(BUILD)/native-asan -j $(JOBS)

# The native tests once more without libdeflate and ISA-L (zlib on every
# deflate path),
# as a machine without it builds the package.
native-zlib:
	$(WITH_DEPS) cmake -S tests/native -B $(BUILD)/native-zlib -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_LIBDEFLATE=OFF -DQB_ISAL=OFF > /dev/null
	cmake --build $(BUILD)/native-zlib -j $(JOBS)

test-native-zlib: native-zlib
	cd $(BUILD)/native-zlib && ctest -j $(JOBS) --output-on-failure 2>&1 | tee $(BUILD)/ctest-zlib.log

test-native: native
	cd $(BUILD)/native && ctest -j $(JOBS) --output-on-failure 2>&1 | tee $(BUILD)/ctest.log

test-native-asan: native-asan
	cd $(BUILD)/native-asan && ctest -j $(JOBS) --output-on-failure 2>&1 | tee $(BUILD)/ctest-asan.log

# The companion is installed first, so that the tests that run it in a child
# process test the companion of this tree, never one installed earlier.
test-r: install-companion
	R_LIBS=$(RLIB) $(RSCRIPT) tools/run-r-tests.R tests/testthat 2>&1 | tee $(BUILD)/testthat.log

# Every suite: the build-file checks, native tests (plain and under
# ASan/UBSan), testthat against the installed package, and a short run of
# every fuzz target; ends with one line "N passed, M failed".
test: deps
	mkdir -p $(BUILD)
	rm -f $(BUILD)/check-sources.log $(BUILD)/ctest.log $(BUILD)/ctest-zlib.log $(BUILD)/ctest-asan.log $(BUILD)/testthat.log $(BUILD)/fuzz-smoke.log
	-tools/check-sources.sh 2>&1 | tee $(BUILD)/check-sources.log
	-$(MAKE) --no-print-directory test-native
	-$(MAKE) --no-print-directory test-native-zlib
	-$(MAKE) --no-print-directory test-native-asan
	-$(MAKE) --no-print-directory test-r
	-$(MAKE) --no-print-directory fuzz-smoke 2>&1 | tee $(BUILD)/fuzz-smoke.log
	-$(MAKE) --no-print-directory test-companion
	@tools/summarise-tests.sh $(BUILD)/check-sources.log $(BUILD)/ctest.log $(BUILD)/ctest-zlib.log $(BUILD)/ctest-asan.log $(BUILD)/testthat.log $(BUILD)/fuzz-smoke.log \
	  $(COMPANION_LOGS)

# The native tests built against libzstd 1.4.8 (Debian 11's version, the
# oldest supported), which tools/build-old-zstd.sh builds into
# build/old-zstd from Debian's source package.  Not part of `make test`.
OLD_ZSTD := $(BUILD)/old-zstd
test-native-old-zstd:
	tools/install-deps.sh oldzstd
	tools/build-old-zstd.sh $(OLD_ZSTD)
	PKG_CONFIG_PATH=$(OLD_ZSTD)/zstd-1.4.8/lib/pkgconfig cmake -S tests/native \
	  -B $(OLD_ZSTD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQB_EXPECT_ZSTD_VERSION=1.4.8 > /dev/null
	cmake --build $(OLD_ZSTD)/native -j $(JOBS)
	cd $(OLD_ZSTD)/native && ctest -j $(JOBS) --output-on-failure 2>&1 | tee $(OLD_ZSTD)/ctest.log
	@tools/summarise-tests.sh $(OLD_ZSTD)/ctest.log

# R CMD check --as-cran of quibra and the companion with R 4.5, which
# tools/check-current-r.sh builds into build/current-r from Debian's source
# package (once; 14 minutes on a busy two-core machine).  Not part of `make test`.
check-current-r:
	tools/install-deps.sh currentr
	$(WITH_DEPS) tools/check-current-r.sh $(BUILD)/current-r

# A short tour on R's own documentation texts: every codec's size, ratio and
# speed, detection of each output, and a decompression bomb stopped.
demo: install-companion
	$(MAKE) --no-print-directory install-local-docs
	R_LIBS=$(RLIB) $(RSCRIPT) $(COMPANION)/tools/demo.R

# R CMD build (which builds the vignettes), then R CMD check on the tarball;
# fails on any ERROR or WARNING (one NOTE is expected: README, "Checking the
# package").
check:
	tools/install-deps.sh build test check
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cd $(BUILD)/check && $(CURDIR)/$(WITH_DEPS) $(R) CMD build $(CURDIR)
	cd $(BUILD)/check && _R_CHECK_FORCE_SUGGESTS_=false \
	  $(CURDIR)/$(WITH_DEPS) $(R) CMD check --no-manual quibra_*.tar.gz
	@if grep -E '(WARNING|ERROR)$$' $(BUILD)/check/quibra.Rcheck/00check.log; then \
	  echo "R CMD check: see $(BUILD)/check/quibra.Rcheck/00check.log"; exit 1; fi
	./cleanup

# Regenerates man/ and NAMESPACE from the roxygen comments in R/.
docs:
	@$(RSCRIPT) -e 'if (!requireNamespace("roxygen2", quietly = TRUE)) stop("make docs needs roxygen2 (Debian: r-cran-roxygen2)")'
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

# Benchmarks, never part of `make test`: the native harness (layer against
# direct library calls) and the R harness (R entry points against base R and
# the native one-shot); tables in build/bench/report.md.
bench:
	tools/install-deps.sh bench
	command -v npm > /dev/null 2>&1 || tools/install-deps.sh npm
	$(MAKE) --no-print-directory install-local
	bench/run.sh
	$(MAKE) --no-print-directory bench-companion
# Fuzzing (libFuzzer, clang): every target runs FUZZ_SECONDS (default 180)
# on a corpus kept in build/fuzz/corpus, seeded from files the gzip, zstd and
# lz4 programs make; prints executions, coverage and findings per target.
FUZZ_SECONDS ?= 180
FUZZ_BUILD := $(BUILD)/fuzz

fuzz-build:
	tools/install-deps.sh fuzz
	$(WITH_DEPS) cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ > /dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	tests/fuzz/make-seeds.sh $(FUZZ_BUILD)/seeds

fuzz: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# About 30 seconds per target.
fuzz-smoke: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD) 30

# The R suite under valgrind; fails on any memory error or definite leak.
check-valgrind: install-local
	tools/install-deps.sh valgrind
	tools/check-valgrind.sh $(RLIB) $(BUILD)/valgrind

clean:
	rm -rf $(BUILD) quibra.Rcheck quibra_*.tar.gz
	./cleanup

# ---- the companion package: brotli and Snappy (companion/quibra.extra) ------

COMPANION := companion/quibra.extra
COMPANION_LOGS := $(BUILD)/companion-ctest.log $(BUILD)/companion-ctest-asan.log \
	$(BUILD)/companion-testthat.log

.PHONY: install-companion companion-native companion-native-asan \
	test-companion check-companion bench-companion

# Installs quibra.extra into build/rlib, next to quibra.
install-companion: install-local
	tools/install-deps.sh companion
	cd $(COMPANION) && $(R) CMD INSTALL --preclean --no-test-load --library=$(RLIB) . \
	  > $(BUILD)/install-companion.log 2>&1 || { cat $(BUILD)/install-companion.log; exit 1; }
	cd $(COMPANION) && ./cleanup

companion-native:
	cmake -S $(COMPANION)/tests/native -B $(BUILD)/companion-native -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(BUILD)/companion-native -j $(JOBS)

companion-native-asan:
	cmake -S $(COMPANION)/tests/native -B $(BUILD)/companion-native-asan -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON > /dev/null
	cmake --build $(BUILD)/companion-native-asan -j $(JOBS)

# The companion's native suites (plain and under ASan/UBSan: quibra's
# conformance and hostile-input tables, python fixtures) and its testthat
# suite against the installed packages.
test-companion:
	tools/install-deps.sh test
	mkdir -p $(BUILD)
	rm -f $(COMPANION_LOGS)
	-$(MAKE) --no-print-directory companion-native && cd $(BUILD)/companion-native && \
	  ctest -j $(JOBS) --output-on-failure 2>&1 | tee $(BUILD)/companion-ctest.log
	-$(MAKE) --no-print-directory companion-native-asan && cd $(BUILD)/companion-native-asan && \
	  ctest -j $(JOBS) --output-on-failure 2>&1 | tee $(BUILD)/companion-ctest-asan.log
	-$(MAKE) --no-print-directory install-companion && R_LIBS=$(RLIB) $(RSCRIPT) \
	  tools/run-r-tests.R $(COMPANION)/tests/testthat quibra.extra 2>&1 | tee $(BUILD)/companion-testthat.log
	@tools/summarise-tests.sh $(COMPANION_LOGS)

# R CMD build and check of the companion against the quibra in build/rlib;
# fails on any ERROR, WARNING or NOTE.
check-companion: install-local
	tools/install-deps.sh test check companion
	rm -rf $(BUILD)/check-companion && mkdir -p $(BUILD)/check-companion
	cd $(BUILD)/check-companion && R_LIBS=$(RLIB) $(R) CMD build $(CURDIR)/$(COMPANION)
	cd $(BUILD)/check-companion && R_LIBS=$(RLIB) _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --no-manual quibra.extra_*.tar.gz
	@if grep -E '(NOTE|WARNING|ERROR)$$' $(BUILD)/check-companion/quibra.extra.Rcheck/00check.log; then \
	  echo "R CMD check: see $(BUILD)/check-companion/quibra.extra.Rcheck/00check.log"; exit 1; fi
	cd $(COMPANION) && ./cleanup

# brotli through quibra against CRAN's brotli package and the direct library
# calls, 1 KiB to 32 MiB, qualities 1, 5 and 11; the CRAN package is
# installed into build/peers.  Table in build/bench/companion.md.
bench-companion: install-companion
	tools/install-deps.sh companion
	$(COMPANION)/tools/bench.sh $(RLIB) $(BUILD)/peers $(BUILD)/bench
