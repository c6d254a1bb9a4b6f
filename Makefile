# The two commands: `make run` and `make test`. Each installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build native-test web-test double-test e2e-test windows-test bench clean sanitize-test fuzz fuzz-build fuzz-smoke

# Checked builds: the native suites under AddressSanitizer + UndefinedBehaviorSanitizer (with
# LeakSanitizer), and the fuzz targets built by clang. Each keeps a build folder of its own.
ASAN_BUILD_DIR ?= build-asan
FUZZ_BUILD_DIR ?= build-fuzz
SERVICE_ORIGIN_FLAG = $(filter -DSERVICE_ORIGIN=%,$(CMAKE_FLAGS))
# Seconds each fuzz target runs: FUZZ_SECONDS for `make fuzz`, FUZZ_SMOKE_SECONDS inside `make test`.
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 20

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
	$(MAKE) --no-print-directory native-test sanitize-test fuzz-smoke web-test double-test e2e-test windows-test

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

$(ASAN_BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD_DIR) $(SERVICE_ORIGIN_FLAG) -DVELMORA_SANITIZE=address,undefined

sanitize-test: deps $(ASAN_BUILD_DIR)/CMakeCache.txt
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target velmora_native_suites
	cd $(ASAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

$(FUZZ_BUILD_DIR)/CMakeCache.txt:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD_DIR) $(SERVICE_ORIGIN_FLAG) -DVELMORA_FUZZ=ON

fuzz-build: deps $(FUZZ_BUILD_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target velmora_fuzz_targets

fuzz: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SMOKE_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
