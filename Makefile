# Thin wrapper around CMake and Ninja. `make check` and `make demo` work on a
# fresh Debian machine: both install what is missing first.

BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
PACKAGE_DIR  ?= build-package
BENCH_DIR    ?= build-bench
BUILD_TYPE   ?= RelWithDebInfo
PREFIX       ?= /usr/local
JOBS         ?= $(shell nproc)
CTEST_FLAGS  ?= --output-on-failure -j $(JOBS)
FUZZ_SECONDS       ?= 60
FUZZ_CHECK_SECONDS ?= 20

.PHONY: all bootstrap configure build check test test-unit sanitize fuzz bench demo install package clean

all: build

bootstrap:
	./scripts/bootstrap

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)

# The modules' own tests alone (ctest label `unit`): the quick check while a
# change is small. `make test` and `make check` run the system tests too.
test-unit: build
	ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS) -L '^unit$$'

$(SANITIZE_DIR)/build.ninja:
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DHALDRIN_SANITIZE=ON

sanitize: $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_DIR) $(CTEST_FLAGS)

check: bootstrap
	$(MAKE) test
	$(MAKE) sanitize
	./scripts/fuzz $(FUZZ_CHECK_SECONDS)

fuzz: bootstrap
	./scripts/fuzz $(FUZZ_SECONDS)

# The benchmarks (bench/README.md): a Release tree of their own, then the
# measurements against the dev key service on the loopback interface.
bench: bootstrap
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DHALDRIN_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BENCH_DIR)
	bench/run $(BENCH_DIR)

demo: bootstrap
	$(MAKE) build
	./scripts/demo $(BUILD_DIR)

# The .deb: its own tree configured for /usr with Debian's hardening flags;
# Depends is computed by dpkg-shlibdeps.
package: bootstrap
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
	  "-DCMAKE_CXX_FLAGS=$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(PACKAGE_DIR) --target package

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(PACKAGE_DIR) $(BENCH_DIR) build-fuzz
