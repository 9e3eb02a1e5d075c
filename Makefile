# Thin wrapper over CMake. Each target installs what is missing first.
BUILD ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TSAN_BUILD ?= build-tsan

.PHONY: bootstrap configure build test test-threads bench demo package clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DJORV_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The thread-heavy tests (worker threads and their queue, logger, downloaders, run coordination) under
# ThreadSanitizer, in their own build tree; only these programs and what they link are built.
test-threads: bootstrap
	cmake -S . -B $(TSAN_BUILD) -DJORV_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threads_test logger_test downloader_test run_test
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '^(threads|logger|downloader|run)_test$$'

# Publishes a small Java application and starts it through a jorv-launcher:// link.
demo: build
	scripts/demo $(BUILD)

# A Debian package of both programs with the desktop integration, in $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB

# The signature check against OpenSSL; bench/*.sh compare other work against baselines.
bench: build
	$(BUILD)/bench/signature_bench

clean:
	rm -rf $(BUILD)
