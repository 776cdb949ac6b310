# `make` installs what building needs from Debian's archive and builds build/qm, no test;
# `make test` also installs what the tests start, runs the end-to-end tests against the plain
# build, then every test through CTest against a build with the sanitizers (`make sanitize`);
# `make test-unit` runs the unit tests against the plain build; `make tsan` runs every test
# against a build with ThreadSanitizer; `make include-check` compiles each source of the
# support and Git object layers on its own, for its syntax only (`make include-check-all`:
# every source of src/);
# `make template-diff SEED=1 N=10000` compares the template engine with jinja2 on generated
# templates; `make install` copies a stripped qm to $(DESTDIR)$(PREFIX)/bin.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
CTEST_ARGS ?=

# python3 is found when CMake configures the end-to-end tests, and qm runs it to read
# an application's source.
BUILD_PACKAGES := g++ cmake ninja-build pkg-config python3 \
	libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev \
	zlib1g-dev libgtest-dev libgmock-dev libicu-dev libboost1.81-dev
# The programs the tests start as peers and oracles. runc is named so that podman's
# runtime dependency is met by it: crun fails RUN steps here. strace sends a signal at a
# chosen system call; iproute2's ss shows when a socket's send buffer is full.
TEST_PACKAGES := git openssl tar tmux socat strace iproute2 \
	python3-jinja2 python3-dotenv python3-websockets podman docker-registry runc
# What bench/'s scripts run beside qm.
BENCH_PACKAGES := libbenchmark-dev curl time socat openssl

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Installs the Debian packages named in $(1) that are missing.
define apt_install
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

.PHONY: all deps test-deps bench-deps configure build build-tests build-e2e test test-unit test-e2e \
	include-check include-check-all sanitize tsan bench install clean template-diff

all: build

deps:
	$(call apt_install,$(BUILD_PACKAGES))

test-deps: deps
	$(call apt_install,$(TEST_PACKAGES))

bench-deps: deps
	$(call apt_install,$(BENCH_PACKAGES))

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qm

# What the tests run: the program, its test build, the unit tests and the terminal driver.
build-tests: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qm_tests

build-e2e: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qm_e2e_tests

# The end-to-end tests against the plain build (the program as it ships), then every test,
# unit tests included, against the sanitized build. The unit tests run once, sanitized: a plain
# build of them would cost a fifth of a CI run's compiling and check nothing the sanitized run
# does not (`make test-unit` runs them plain).
test: test-e2e
	$(MAKE) include-check
	$(MAKE) sanitize

# The build compiles sources in batches, where a file may use what an earlier one of its
# batch included; these compile sources on their own, for their syntax only: the layers the
# fuzz targets build file by file (about two minutes on two cores), or every source of src/
# (about a quarter of an hour on two cores, so not in `make test`).
include-check: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qm_include_check

include-check-all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qm_include_check_all

test-unit: test-deps build-tests
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -E '^e2e\.' $(CTEST_ARGS)

test-e2e: test-deps build-e2e
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -R '^e2e\.' $(CTEST_ARGS)

# Builds the program and every test in the folder $(1) with the CMake option $(2), and runs
# every test against them but the fakes' own (label `fakes`), which the plain run has run and
# which start no qm to check, with the sanitizers' settings $(3). Reports go to files in $(4),
# so that one from a process whose exit status no test reads (a child that was killed, a
# status a test expects to be non-zero) still fails the run.
define sanitized_run
	cmake -S . -B $(1) -G Ninja $(2)
	cmake --build $(1) -j $(JOBS) --target qm_tests
	rm -rf $(4) && mkdir -p $(4)
	cd $(1) && $(3) \
	  ctest --output-on-failure -j $(JOBS) -LE '^fakes$$' $(CTEST_ARGS); status=$$?; \
	  if [ -n "$$(ls -A $(4))" ]; then \
	    cat $(4)/*; echo "sanitizer reports in $(4)"; exit 1; \
	  fi; exit $$status
endef

# AddressSanitizer (leak checks included) and UndefinedBehaviorSanitizer.
SANITIZE_DIR ?= build-asan
SANITIZER_REPORTS = $(abspath $(SANITIZE_DIR))/sanitizer-reports
sanitize: test-deps
	$(call sanitized_run,$(SANITIZE_DIR),-DQM_SANITIZE=ON,\
	  ASAN_OPTIONS=detect_leaks=1:log_path=$(SANITIZER_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(SANITIZER_REPORTS)/ubsan,$(SANITIZER_REPORTS))

# ThreadSanitizer, which cannot share a build with AddressSanitizer. Not part of `make test`:
# the README gives its time.
TSAN_DIR ?= build-tsan
TSAN_REPORTS = $(abspath $(TSAN_DIR))/sanitizer-reports
tsan: test-deps
	$(call sanitized_run,$(TSAN_DIR),-DQM_TSAN=ON,\
	  TSAN_OPTIONS=second_deadlock_stack=1:log_path=$(TSAN_REPORTS)/tsan,$(TSAN_REPORTS))

# Renders N generated templates of SEED (from case START) with qm's engine and with jinja2, in
# JOBS processes, and prints where they differ by kind with the shortest case of each
# (tests/template/differential.py); REPORT=FILE.md writes the same as Markdown.
SEED ?= 1
N ?= 10000
START ?= 0
REPORT ?=
template-diff: test-deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target template_batch
	/usr/bin/python3 tests/template/differential.py --tool $(BUILD_DIR)/tests/template_batch \
	  --seed $(SEED) --start $(START) --count $(N) --jobs $(JOBS) $(if $(REPORT),--report $(REPORT))

# The benchmarks and the qm that bench/'s scripts measure, as the figures in bench/README.md
# were made: a Release build in a folder of its own, apart from the plain build's
# RelWithDebInfo flags.
BENCH_DIR ?= build-bench
bench: bench-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON \
	  -DQM_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS) --target qm qm_benchmarks

# Builds only when there is no binary yet, so that `sudo make install` after `make` leaves
# the build directory to its owner.
install:
	@[ -x $(BUILD_DIR)/qm ] || $(MAKE) build
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 0755 -s $(BUILD_DIR)/qm $(DESTDIR)$(PREFIX)/bin/qm

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(BENCH_DIR)
