# The two commands: `make run` and `make test`. Each installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build native-test web-test double-test e2e-test windows-test bench clean

deps:
	@tools/install_deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora-client
	tools/run.sh $(BUILD_DIR)

test: build
	$(MAKE) --no-print-directory native-test web-test double-test e2e-test windows-test

native-test:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

web-test:
	cd web && npx vitest run

double-test:
	cd tests/service-double && npm test --silent

e2e-test:
	tests/e2e/run.sh $(BUILD_DIR)

# The platform's Windows side, cross-built with mingw-w64 and run under Wine.
windows-test: deps
	JOBS=$(JOBS) tests/windows/run.sh $(BUILD_DIR)-windows

bench: build
	@bench/install_deps.sh
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_all
	bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
