# Entry points for people and CI. Each target installs missing Debian packages first (when run as
# root), then configures and builds with a preset of CMakePresets.json.
SHELL := /bin/bash
PACKAGES := cmake ninja-build g++ clang pkg-config libxerces-c-dev libicu-dev libgtest-dev \
            libgmock-dev libbenchmark-dev libasio-dev libcli11-dev python3
FUZZ_SECONDS ?= 60

.PHONY: all deps demo test test-asan bench bench-quick fuzz install format clean

all: test

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	  else \
	    echo "Missing Debian packages:$$missing (run 'make deps' as root)"; exit 1; \
	  fi; \
	fi

# The demonstration: two clients of one server ID pass events through the embedded service.
demo: deps
	cmake --preset release
	cmake --build --preset release --target vmqrv
	./build/release/bin/vmqrv demo

# All tests: debug build, warnings as errors.
test: deps
	cmake --preset debug
	cmake --build --preset debug
	ctest --preset debug

# All tests under the address and undefined-behaviour sanitizers.
test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# The benchmark suite: one table of each path, its floor from the same run, and their ratio.
bench: deps
	cmake --preset bench
	cmake --build --preset bench
	./bench/run.sh build/bench

bench-quick: deps
	cmake --preset bench
	cmake --build --preset bench
	./bench/run.sh --quick build/bench

# Bounded fuzzing of the XML reader (libFuzzer under the sanitizers).
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target vmqrv_parse_string_fuzzer
	./fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

install: deps
	cmake --preset libraries
	cmake --build --preset libraries
	cmake --install build/libraries --prefix $${PREFIX:-/usr/local}

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
