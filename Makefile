# `make` installs what is missing from Debian's archive and builds build/qm;
# `make test` builds everything and runs every test through CTest, then again under the
# sanitizers (`make sanitize`).

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# runc is named so that podman's runtime dependency is met by it: crun fails RUN steps here.
PACKAGES := g++ cmake ninja-build pkg-config git openssl tmux \
	libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev \
	zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libicu-dev libboost1.81-dev \
	python3-jinja2 python3-dotenv python3-websockets podman docker-registry runc
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build test sanitize bench clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	command -v python3 >/dev/null || missing="$$missing python3"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) sanitize

# The program and the unit tests built with AddressSanitizer (leak checks included) and
# UndefinedBehaviorSanitizer in a folder of their own, and every test run against them.
# Reports go to files, so that one from a process whose exit status no test reads (a child
# that was killed, a status a test expects to be non-zero) still fails the run.
SANITIZE_DIR ?= build-asan
SANITIZER_REPORTS = $(abspath $(SANITIZE_DIR))/sanitizer-reports
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DQM_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS)
	cd $(SANITIZE_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:log_path=$(SANITIZER_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(SANITIZER_REPORTS)/ubsan \
	  ctest --output-on-failure -j $(JOBS); status=$$?; \
	  if [ -n "$$(ls -A $(SANITIZER_REPORTS))" ]; then \
	    cat $(SANITIZER_REPORTS)/*; echo "sanitizer reports in $(SANITIZER_REPORTS)"; exit 1; \
	  fi; exit $$status

bench: configure
	cmake -S . -B $(BUILD_DIR) -DQM_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
