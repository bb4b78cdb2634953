# Entry points for people and CI. Each target installs missing Debian packages first (when run as
# root), then configures and builds with a preset of CMakePresets.json.
SHELL := /bin/bash
PACKAGES := cmake ninja-build g++ clang pkg-config libxerces-c-dev libicu-dev libgtest-dev \
            libgmock-dev libbenchmark-dev libasio-dev libcli11-dev nlohmann-json3-dev \
            abigail-tools libcpp-httplib-dev python3 libsqlite3-dev redis-server libhiredis-dev \
            libpq-dev postgresql libssl-dev openssl systemd procps clang-format clang-tidy doxygen \
            help2man
# The Windows cross build and Wine, installed only by the Windows targets (dpkg-dev unpacks the
# source packages of Xerces-C and ICU).
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix wine64 dpkg-dev
FUZZ_SECONDS ?= 60
TIDY_JOBS ?= $(shell nproc)
# In CI (.ci/run sets VMQRV_CI) a missing XML conformance suite fails the tests instead of
# skipping them.
TEST_FLAGS := -DVMQRV_REQUIRE_XMLCONF=$(if $(VMQRV_CI),ON,OFF)

.PHONY: all deps deps-windows demo test test-release test-asan test-tsan test-windows \
        package-windows bench bench-quick fuzz install install-all check-unit abi-libraries \
        abi-check abi-baseline format format-check tidy layering docs clean

all: test

# $(call install-missing,PACKAGES,APT-OPTIONS): installs those of PACKAGES that are missing.
define install-missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $(2) $$missing; \
	  else \
	    echo "Missing Debian packages:$$missing (run 'make $@' as root)"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install-missing,$(PACKAGES))

deps-windows: deps
	$(call install-missing,$(WINDOWS_PACKAGES),--no-install-recommends)

# The demonstration: two clients of one server ID pass events through the embedded service. It
# also builds quorvane-service, which the README's server section runs next.
demo: deps
	cmake --preset release
	cmake --build --preset release --target vmqrv quorvane-service
	./build/release/bin/vmqrv demo

# All tests but the heavy load tests (label "heavy", run by test-release only): debug build,
# warnings as errors.
test: deps
	cmake --preset debug $(TEST_FLAGS)
	cmake --build --preset debug
	ctest --preset debug

# All tests of the optimised build, the one make demo and make install-all use, the heavy load
# tests included: they run in this configuration only.
test-release: deps
	cmake --preset release
	cmake --build --preset release
	ctest --preset release

# All tests but the heavy load tests under the address and undefined-behaviour sanitizers.
test-asan: deps
	cmake --preset asan $(TEST_FLAGS)
	cmake --build --preset asan
	ctest --preset asan

# The tests of the channel, the service, the server and the stores (label threads; the heavy load
# tests left out) under the thread sanitizer. Any race it reports, in a test or in a
# quorvane-service the tests started, fails the target, and its reports are printed.
test-tsan: deps
	cmake --preset tsan $(TEST_FLAGS)
	cmake --build --preset tsan
	rm -rf build/tsan/races && mkdir -p build/tsan/races
	@status=0; ctest --preset tsan || status=$$?; \
	if compgen -G "build/tsan/races/race*" > /dev/null; then \
	  cat build/tsan/races/race*; status=1; \
	fi; \
	exit $$status

# The Windows x86-64 cross build (mingw-w64), with Xerces-C and ICU built once from Debian's
# source packages into a cache, and all tests under Wine.
test-windows: deps-windows
	cmake/windows/test-windows.sh $(TEST_FLAGS)

# The optimised Windows build (no tests) and its zip made by CPack: the DLLs, import libraries,
# headers, CMake package and the two programs, in build/windows-release/package/.
package-windows: deps-windows
	cmake/windows/package-windows.sh

# The benchmark suite: one table of each path, its floor from the same run, and their ratio.
bench: deps
	cmake --preset bench
	cmake --build --preset bench
	./bench/run.sh build/bench

bench-quick: deps
	cmake --preset bench
	cmake --build --preset bench
	./bench/run.sh --quick build/bench

# Bounded fuzzing of the XML reader, the escaping and what faces the network: the frame decoder,
# the header block parser, the access-file parser and the endpoint list (libFuzzer under the
# sanitizers). FUZZ_SECONDS bounds the whole run, about (see fuzz/run.sh).
FUZZERS := vmqrv_parse_string_fuzzer vmqrv_escape_fuzzer vmqrv_frame_fuzzer \
           vmqrv_header_block_fuzzer vmqrv_access_file_fuzzer vmqrv_endpoint_list_fuzzer
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target $(FUZZERS)
	./fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# The two libraries, headers and package files only.
install: deps
	cmake --preset libraries
	cmake --build --preset libraries
	cmake --install build/libraries --prefix $${PREFIX:-/usr/local}

# Everything: the libraries as above, vmqrv and quorvane-service with their manual pages and bash
# completion.
install-all: deps
	cmake --preset release
	cmake --build --preset release --target VmQrvCppBinding vmqrv quorvane-service vmqrv_manuals
	cmake --install build/release --prefix $${PREFIX:-/usr/local}

# The systemd unit of quorvane-service as install-all installs it, checked by systemd-analyze
# verify (of the systemd package) in a tree installed for the check: ExecStart must name a
# program that exists. verify only warns of unknown or malformed settings, so any message fails
# the check. The unit is never started.
check-unit: deps
	cmake --preset release
	cmake --build --preset release --target VmQrvCppBinding vmqrv quorvane-service vmqrv_manuals
	@prefix=$$(mktemp -d); trap 'rm -rf "$$prefix"' EXIT; \
	cmake --install build/release --prefix "$$prefix" > /dev/null || exit 1; \
	unit="$$prefix/lib/systemd/system/quorvane-service.service"; \
	echo "systemd-analyze verify $$unit"; \
	messages=$$(systemd-analyze verify "$$unit" 2>&1); status=$$?; \
	if [ $$status -ne 0 ] || [ -n "$$messages" ]; then echo "$$messages"; exit 1; fi

# The ABI of both libraries against the last release's, kept in abi/ (see docs/install.md).
# abidiff's status is a bit mask: 1 error, 2 usage, 4 a change, 8 an incompatible change; an
# added function (4 alone) passes.
ABI_LIBRARIES := libVmQrvCppBinding.so.1 libVmQrvBinding.so.1
ABI_DUMP = abidw --exported-interfaces-only --drop-private-types --no-corpus-path \
           --no-comp-dir-path --no-show-locs \
           --headers-dir include/vmqrv --headers-dir build/abi/include/vmqrv

abi-libraries: deps
	cmake --preset libraries -B build/abi -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/abi

abi-check: abi-libraries
	@for library in $(ABI_LIBRARIES); do \
	  echo "abidiff abi/$$library.xml build/abi/lib/$$library"; \
	  abidiff --exported-interfaces-only --drop-private-types --headers-dir2 include/vmqrv \
	    --headers-dir2 build/abi/include/vmqrv abi/$$library.xml build/abi/lib/$$library; \
	  rc=$$?; \
	  if [ $$((rc & 11)) -ne 0 ]; then echo "$$library: ABI incompatible with abi/$$library.xml"; exit 1; fi; \
	done

# Writes the baseline of a release into abi/ (run at the commit that is tagged).
abi-baseline: abi-libraries
	mkdir -p abi
	for library in $(ABI_LIBRARIES); do \
	  $(ABI_DUMP) --out-file abi/$$library.xml build/abi/lib/$$library || exit 1; \
	done

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# The checks of CONTRIBUTING.md. format-check: every tracked source as clang-format leaves it.
format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# The written rules no tool checks, then clang-tidy (.clang-tidy) over every source of the tree.
tidy: deps
	scripts/check-conventions.sh
	cmake --preset tidy
	scripts/check-tidy.sh build/tidy $(TIDY_JOBS)

# No include points up or sideways.
layering:
	scripts/check-layering.sh

# Reference documentation of the public headers, warnings as errors: build/docs/html.
docs: deps
	mkdir -p build/docs
	doxygen docs/Doxyfile

clean:
	rm -rf build
