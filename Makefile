# Thin wrapper over CMake. `make run` builds and runs the main job;
# `make test` installs dependencies, builds and runs every test (plain,
# ASan+UBSan, and the threaded tests under TSan), builds the Debug build, and
# builds, installs, checks and removes the Debian packages.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Sanitizer runtimes of this toolchain fail on kernels with high mmap
# randomisation; running without address randomisation avoids that.
NOASLR := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

.PHONY: all deps build run test test-format format test-plain test-private test-thread-safety test-asan test-tsan test-debug test-package deb collection bench fuzz install clean

all: build

deps:
	@if [ "$$(id -u)" -eq 0 ] || command -v sudo >/dev/null; then \
	   scripts/quietly build/deps.log "deps: Debian packages (scripts/install-deps)" scripts/install-deps; \
	 else echo "make deps: run scripts/install-deps as root"; fi

# configure-build DIR FLAGS: one build tree, its output in DIR/build.log.
configure-build = @scripts/quietly $(1)/build.log "build: $(1)" \
	sh -c 'cmake -S . -B $(1) $(2) $(CMAKE_FLAGS) && cmake --build $(1) -j $(JOBS)'

build:
	$(call configure-build,build)

run: deps build
	@scripts/run-main build

test: deps test-format test-plain test-private test-thread-safety test-asan test-tsan test-debug test-package

# The sources as .clang-format has them: a check in make test, a rewrite in
# make format.
test-format:
	@scripts/check-format

format:
	@scripts/check-format --fix

test-plain:
	$(call configure-build,build)
	@scripts/ctest-summary build -j $(JOBS)

# The tests that act as other users (label "users"), from a copy of the tree
# in a folder only its owner can enter, as a clone in a home folder is: what
# they run as another user must not depend on the folders above the clone.
PRIVATE_TARGETS = rapcm rapcm-agentd shared_root_test read_only_group_test agent_peer_test callback_server_test
test-private:
	@d=$$(mktemp -d) && trap 'rm -rf "$$d"' EXIT && mkdir "$$d/tavo" && \
	 tar -c --exclude-vcs --exclude='./build*' . | tar -x -C "$$d/tavo" && \
	 scripts/quietly build/private.log "build: a copy in a 0700 folder, the tests of label users" \
	   sh -c 'cmake -S "$$1" -B "$$1/build" $(CMAKE_FLAGS) && cmake --build "$$1/build" -j $(JOBS) --target $(PRIVATE_TARGETS)' \
	   private "$$d/tavo" && \
	 scripts/ctest-summary "$$d/tavo/build" -j $(JOBS) -L users --no-tests=error; rc=$$?; \
	 [ $$rc -eq 0 ] || cp "$$d/tavo/build/ctest.log" build/private-ctest.log 2>/dev/null; exit $$rc

test-asan:
	$(call configure-build,build-asan,-DTAVO_SANITIZE=address)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(NOASLR) scripts/ctest-summary build-asan -j $(JOBS)

test-tsan:
	$(call configure-build,build-tsan,-DTAVO_SANITIZE=thread)
	@TSAN_OPTIONS=halt_on_error=1 $(NOASLR) scripts/ctest-summary build-tsan -j $(JOBS) -L threads

# Build only: clang with the lock annotations checked as errors.
test-thread-safety:
	$(call configure-build,build-clang,-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVO_THREAD_SAFETY=ON)

# Build only: every build type must compile and link.
test-debug:
	$(call configure-build,build-debug,-DCMAKE_BUILD_TYPE=Debug)

# The Debian packages (libtavo1, libtavo-dev, rapcm) in build-deb/, built
# from a clean copy of the tree, and lintian's verdict on them.
deb:
	@rm -rf build-deb && mkdir -p build-deb/tavo
	@tar -c --exclude-vcs --exclude='./build*' . | tar -x -C build-deb/tavo
	@DEB_BUILD_OPTIONS="noautodbgsym parallel=$(JOBS)" scripts/quietly build-deb/build.log "deb: dpkg-buildpackage" \
	  sh -c 'cd build-deb/tavo && dpkg-buildpackage -us -uc -b'
	@ls build-deb/*.deb
	@echo "deb: lintian"
	@out=$$(lintian --fail-on error build-deb/tavo_*.changes 2>&1); rc=$$?; \
	 printf '%s\n' "$$out" | grep -v "running with root privileges is not recommended"; exit $$rc

# The Ansible collection tavo.platform as a tarball in build-collection/,
# installable offline with ansible-galaxy collection install.
collection:
	@mkdir -p build-collection
	@ansible-galaxy collection build --force --output-path build-collection ansible/tavo/platform

# The packages installed, used and removed again, as on a fresh machine.
test-package: deb
	@scripts/check-packages build-deb

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_BENCH=ON -DTAVO_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@scripts/run-bench build-bench

fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTAVO_BUILD_FUZZ=ON -DTAVO_BUILD_TESTS=OFF -DTAVO_SANITIZE=address
	cmake --build build-fuzz -j $(JOBS)
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

install: build
	cmake --install build

clean:
	rm -rf build build-clang build-asan build-tsan build-debug build-bench build-fuzz build-deb build-collection
