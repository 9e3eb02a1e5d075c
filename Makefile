# Thin wrapper over CMake. Each target installs what is missing first.
BUILD ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: bootstrap configure build test bench demo package clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DJORV_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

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
