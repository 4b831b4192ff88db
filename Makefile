# Thin wrapper around CMake and Ninja. Every target installs, through
# scripts/bootstrap, the Debian packages it needs and nothing more, so each
# works on a fresh Debian machine: `make` and `make install` the build
# tools, `make demo` those and the dev key service's libraries, `make test`
# and `make check` the test tools as well.

BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
PACKAGE_DIR  ?= build-package
BENCH_DIR    ?= build-bench
# A tree configured without the dev key service, where `make check` compiles
# the tests that depend on it (scripts/check-without-dev-service).
NODEV_DIR    ?= build-nodev
# Another Release tree with -DHALDRIN_BENCH=ON (say, of the commit before a
# change): `make bench BENCH_BEFORE=../old/build-bench` compares the two.
BENCH_BEFORE ?=
BUILD_TYPE   ?= RelWithDebInfo
PREFIX       ?= /usr/local
JOBS         ?= $(shell nproc)
CTEST_FLAGS  ?= --output-on-failure --no-tests=error -j $(JOBS)
FUZZ_SECONDS       ?= 60
FUZZ_CHECK_SECONDS ?= 20

# A tree is configured again when packages were installed since it was last
# configured, so that a library that bootstrap just brought is found.
DPKG_STATUS := $(wildcard /var/lib/dpkg/status)

.PHONY: all bootstrap build check test test-unit sanitize fuzz bench demo \
        install uninstall package clean

all: build

# Every group: what all the targets below need.
bootstrap:
	./scripts/bootstrap

$(BUILD_DIR)/.configured: $(DPKG_STATUS)
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	touch $@

build:
	./scripts/bootstrap build
	$(MAKE) $(BUILD_DIR)/.configured
	cmake --build $(BUILD_DIR)

test:
	./scripts/bootstrap test
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)

# The modules' own tests alone (ctest label `unit`): the quick check while a
# change is small. `make test` and `make check` run the system tests too.
test-unit:
	./scripts/bootstrap test
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS) -L '^unit$$'

$(SANITIZE_DIR)/.configured: $(DPKG_STATUS)
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DHALDRIN_SANITIZE=ON
	touch $@

sanitize:
	./scripts/bootstrap test
	$(MAKE) $(SANITIZE_DIR)/.configured
	cmake --build $(SANITIZE_DIR)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_DIR) $(CTEST_FLAGS)

# Every test runs once under AddressSanitizer and UBSan; the plain tree,
# which the demo and the benchmarks use, runs only the tests the sanitizers
# cannot (label `plain`, tests/CMakeLists.txt). Each step says when it
# starts and how long it took (scripts/timed); installing and building stay
# out of sight unless they fail, as in the demo, their output in the logs
# named. A third tree, without the dev key service, compiles only the tests
# that depend on it, to prove that they build where cpp-httplib is missing.
# scripts/check-run runs the tests and the fuzz targets and ends with a
# summary.
check:
	@./scripts/timed "installing what is missing (scripts/bootstrap test)" \
	  env BOOTSTRAP_QUIET=1 ./scripts/bootstrap test
	@./scripts/timed "configuring and building the plain tree (log: $(BUILD_DIR).log)" \
	  sh -c './scripts/quietly $(BUILD_DIR).log $(MAKE) $(BUILD_DIR)/.configured && \
	    ./scripts/quietly $(BUILD_DIR).log cmake --build $(BUILD_DIR) -j $(JOBS)'
	@./scripts/timed "configuring and building the sanitizer tree (log: $(SANITIZE_DIR).log)" \
	  sh -c './scripts/quietly $(SANITIZE_DIR).log $(MAKE) $(SANITIZE_DIR)/.configured && \
	    ./scripts/quietly $(SANITIZE_DIR).log cmake --build $(SANITIZE_DIR) -j $(JOBS)'
	@./scripts/timed "compiling the tests that use the dev service in a tree without it (log: $(NODEV_DIR).log)" \
	  env JOBS=$(JOBS) ./scripts/quietly $(NODEV_DIR).log \
	    ./scripts/check-without-dev-service $(NODEV_DIR)
	@JOBS=$(JOBS) ./scripts/check-run $(SANITIZE_DIR) $(BUILD_DIR) $(FUZZ_CHECK_SECONDS)

fuzz:
	./scripts/bootstrap test
	./scripts/fuzz $(FUZZ_SECONDS)

# The benchmarks (bench/README.md): a Release tree of their own, then the
# measurements on the loopback interface.
bench:
	./scripts/bootstrap bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DHALDRIN_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BENCH_DIR)
	bench/run $(BENCH_DIR) $(BENCH_BEFORE)

# Only the program and the dev key service are built, and the installing and
# building are kept out of sight unless they fail, so that the demo's own
# output stands on its own.
demo:
	@TIMED_TARGET=demo ./scripts/timed "installing what is missing (scripts/bootstrap demo)" \
	  env BOOTSTRAP_QUIET=1 ./scripts/bootstrap demo
	@TIMED_TARGET=demo ./scripts/timed "configuring and building the program and the dev key service (log: $(BUILD_DIR).log; a few minutes the first time)" \
	  sh -c './scripts/quietly $(BUILD_DIR).log $(MAKE) $(BUILD_DIR)/.configured && \
	    ./scripts/quietly $(BUILD_DIR).log \
	      cmake --build $(BUILD_DIR) --target haldrin-client haldrin-dev-service'
	@./scripts/demo $(BUILD_DIR)

# The .deb: its own tree configured for /usr with Debian's hardening flags;
# Depends is computed by dpkg-shlibdeps.
package:
	./scripts/bootstrap package
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
	  "-DCMAKE_CXX_FLAGS=$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(PACKAGE_DIR) --target package

# The program, its manual page and the systemd units under PREFIX (and
# DESTDIR, when set). The installed files are listed in
# $(BUILD_DIR)/install_files.txt and the directories the install made in
# $(BUILD_DIR)/install_dirs.txt, so that `make uninstall` removes both
# (scripts/install, scripts/uninstall; tests/install_test.sh tries them).
install:
	./scripts/bootstrap build
	$(MAKE) $(BUILD_DIR)/.configured
	cmake --build $(BUILD_DIR) --target haldrin-client
	./scripts/install $(BUILD_DIR) $(PREFIX)

uninstall:
	@./scripts/uninstall $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).log $(SANITIZE_DIR) $(SANITIZE_DIR).log $(PACKAGE_DIR) \
	  $(BENCH_DIR) $(NODEV_DIR) $(NODEV_DIR).log build-fuzz
