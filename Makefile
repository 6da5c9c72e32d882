# Entry points for newcomers and CI. Every target that needs packages installs them first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
FUZZ_SECONDS ?= 20
SOAK_MINUTES ?= 30
# The version of the package that make deb-check's install cycle upgrades from: below any that
# scripts/deb-version makes of a checkout (0.0~gitN.HASH, or a tag's).
DEB_PREVIOUS_VERSION ?= 0~previous
# How many ctest entries run at once: the end-to-end suites mostly wait on processes and
# sockets, each in a network namespace of its own, so more run side by side than there are cores.
TEST_JOBS ?= 4
# What the sanitizer pass leaves out: suites of the box simulator and of Python scripts, which run
# none of our C++ code, the demo, which runs the plain build's programs, and the VM's smoke suite,
# which only asks the programs for their usage.
ASAN_SKIPS ?= e2e_test_(boxsim|boxsim_import|boxsim_udp_web|include_check|printable_table|api_description|demo)$$|^vm_

.PHONY: deps build win asan fuzz vm-kernel test check test-asan demo run bench soak clean dist deb deb-check

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

win: deps
	cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_FLAGS) >/dev/null
	cmake --build build-win -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -DBRAMBLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j $(JOBS)

# The VM suites' kernel and initramfs (build/vm): fetched here, on the machine's own network,
# since the suites themselves run in network namespaces that have only loopback.
vm-kernel: deps
	bash scripts/vm-kernel >/dev/null

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DBRAMBLE_FUZZ=ON -DFUZZ_SECONDS=$(FUZZ_SECONDS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz -j $(JOBS)

# The API description's lint, then every test, native and Windows (under Wine), each run inside a
# network namespace of its own, then each fuzzer for a bounded time. The release bundle is packed
# before the Windows tests, which run it from its unpacked zip. The fuzzers share nothing and only
# compute, so they run side by side, one per core. The VM suites run after the others, alone: each
# VM keeps both processors busy, and the kernel's enumeration has time limits of its own. The
# Debian package is built and judged before them, since vm_package runs it (docs/testing.md, "The
# Debian package").
test: build win fuzz vm-kernel
	bash scripts/lint-api
	bash scripts/unit-tests-unprivileged build
	bash scripts/run-tests build -j $(TEST_JOBS) -E '^vm_'
	$(MAKE) --no-print-directory deb-check
	bash scripts/run-tests build -R '^vm_'
	bash scripts/make-dist
	bash scripts/run-tests build-win
	bash scripts/run-tests build-fuzz -j $(JOBS)

# The edit-test loop: the include check, the native build (whose layer link checks refuse a call
# upwards) with its unit and end-to-end tests, nothing else (no Windows build, no fuzzers, no
# sanitizers). TESTS=REGEX runs only the ctest entries it matches.
check: build vm-kernel
	python3 scripts/check-includes
	bash scripts/run-tests build -j $(TEST_JOBS) $(if $(TESTS),-R '$(TESTS)')

test-asan: asan
	bash scripts/run-tests build-asan -j $(TEST_JOBS) -E '$(ASAN_SKIPS)'

demo: build
	bash scripts/demo

# The Windows release bundle: dist/bramble-VERSION-win64.zip (docs/windows.md, "The zip").
dist: deps
	bash scripts/make-dist

# The Debian package: dist/bramble_VERSION_ARCH.deb (docs/linux.md, "The Debian package").
deb: deps
	bash scripts/make-deb

# The Debian package built and judged: lintian, hardening-check and systemd-analyze (check-deb),
# then the install, upgrade, remove and purge cycle in a Debian 12 chroot (deb-cycle), upgrading
# from the same package relabelled with a lower version (deb-relabel), as a previous build of the
# same tree would be, without a second build.
deb-check: deps
	bash scripts/make-deb
	bash scripts/check-deb
	mkdir -p build
	bash scripts/deb-relabel dist/bramble_$$(bash scripts/deb-version)_$$(dpkg-architecture -qDEB_HOST_ARCH).deb \
	  $(DEB_PREVIOUS_VERSION) build/bramble-previous.deb
	bash scripts/deb-cycle build/bramble-previous.deb

# Runs the service as a user would on their own PC, in this folder, but inside a network namespace
# of its own that has only loopback: its discovery broadcasts on every interface, and on the shared
# machines nothing may leave. The first line names the namespace, to reach the API from there.
run: build
	bash scripts/netns-run sh -c 'echo "make run: network namespace $$BRAMBLE_NETNS; reach the API with" \
	  "ip netns exec $$BRAMBLE_NETNS curl http://127.0.0.1:17980/api/config (or the -p port)" >&2; exec "$$@"' \
	  sh ./build/bramble-service $(ARGS)

bench: build
	bash bench/run

# A long run, not part of the tests: attach and detach cycles and box lists with hostile boxes
# present, reporting the service's memory, threads and descriptors (figures in bench/README.md).
# SOAK_BUILD=DIR runs the binaries of another build folder, without building.
soak: $(if $(SOAK_BUILD),,build)
	BRAMBLE_BUILD=$(abspath $(or $(SOAK_BUILD),build)) bash scripts/netns-run python3 bench/soak.py --minutes $(SOAK_MINUTES)

clean:
	rm -rf build build-win build-asan build-fuzz build-deb
