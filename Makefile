# Thin wrapper over CMake. Each target installs what is missing first.
BUILD ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TSAN_BUILD ?= build-tsan

# The build with the publisher's keys for make package: JORV_PUBLIC_KEY_FILE=/path/PUBLIC.txt
# (several separated by ";"); without it the packages trust this tree's development keys and
# say so in their version (+devkey).
JORV_PUBLIC_KEY_FILE ?=
KEY_FLAGS = $(if $(JORV_PUBLIC_KEY_FILE),-DCMAKE_BUILD_TYPE=Release "-DJORV_PUBLIC_KEY_FILE=$(JORV_PUBLIC_KEY_FILE)" -DBUILD_TESTING=OFF)
PACKAGE_BUILD ?= $(if $(JORV_PUBLIC_KEY_FILE),build-release,$(BUILD))

.PHONY: bootstrap configure build test test-threads bench demo demo-serve demo-programs package clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DJORV_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The thread-heavy tests (worker threads and their queue, logger, downloaders, run coordination) under
# ThreadSanitizer, in their own build tree; only these test files, their programs and what they link
# are built.
THREAD_TESTS = threads_test logger_test downloader_test run_test
THREAD_TEST_PROGRAMS = common_tests fetch_tests app_tests
space := $(subst ,, )
test-threads: bootstrap
	cmake -S . -B $(TSAN_BUILD) -DJORV_SANITIZE=thread "-DJORV_TEST_MODULES=$(subst $(space),;,$(THREAD_TESTS))" $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(THREAD_TEST_PROGRAMS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(THREAD_TESTS)))$$'

# Only the two programs the demo runs, not the tests.
demo-programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target jorv-launcher jorv-publish

# Publishes a small Java application and starts it through a jorv-launcher:// link.
demo: demo-programs
	scripts/demo $(BUILD)

# The same, then the demo's server stays up until Ctrl-C, with the link to try by hand.
demo-serve: demo-programs
	scripts/demo --serve $(BUILD)

# Two Debian packages, jorv-launcher and jorv-publish, in $(PACKAGE_BUILD)/.
package: bootstrap
	cmake -S . -B $(PACKAGE_BUILD) -DJORV_SANITIZE=$(SANITIZE) $(KEY_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target jorv-launcher jorv-publish
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The signature check against OpenSSL; bench/*.sh compare other work against baselines.
bench: build
	$(BUILD)/bench/signature_bench

clean:
	rm -rf $(BUILD)
