# The README's two commands. Both install what is missing first.
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
JOBS ?= $(shell nproc)
# Build trees in several checkouts share one compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps demo test bench build-release build-test clean

deps:
	./scripts/install-deps

build-release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

build-test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)

demo: build-release
	./scripts/demo $(BUILD_RELEASE)

test: build-test
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS)

# Each benchmark makes its own inputs, times the comparator in the same run and prints the
# ratio.
bench: build-release
	@set -e; for b in $(BUILD_RELEASE)/bench_*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf build
