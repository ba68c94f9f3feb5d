# The README's two commands. Both install what is missing first.
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
BUILD_FUZZ ?= build/fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# Build trees in several checkouts share one compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps demo test bench fuzz configure-release build-release build-test clean

deps:
	./scripts/install-deps

# The release tree holds the two executables and the benchmark programs; the demo builds
# only the executables it runs.
configure-release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_TESTS=OFF

build-release: configure-release
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

build-test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON -DTOLVEX_WERROR=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)

demo: configure-release
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target tolvex-test cargo-tolvex-test
	./scripts/demo $(BUILD_RELEASE)

test: build-test
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS)

# Each benchmark makes its own inputs, times the comparator in the same run and prints the
# ratio.
bench: build-release
	@set -e; for b in $(BUILD_RELEASE)/bench_*; do echo "== $$b"; "$$b"; done

# Each fuzz target runs for FUZZ_SECONDS from the inputs stored under tests/fuzz/<target>/;
# new corpus entries stay in the build tree, and an input that crashes is kept beside the
# stored ones, where `make test` replays it.
fuzz: deps
	CC=clang-22 CXX=clang++-22 cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVEX_FUZZ=ON -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_BUILD_BENCH=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@set -e; for dir in tests/fuzz/*/; do name=$$(basename $$dir); \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$name; echo "== fuzz $$name ($(FUZZ_SECONDS) s)"; \
	  $(BUILD_FUZZ)/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	    -artifact_prefix=$$dir -print_final_stats=0 $(BUILD_FUZZ)/corpus/$$name $$dir; done

clean:
	rm -rf build
