# The two commands of the README (`make run`, `make test`) and the benchmarks (`make bench`).
# Each installs what it needs first.

JOBS    ?= $(shell nproc)
DEBUG   := build/debug
RELEASE := build/release
FUZZ    := build/fuzz
TSAN    := build/tsan
# Seconds each fuzz target runs during `make test`.
FUZZ_SECONDS ?= 30

.PHONY: deps run test bench fuzz-smoke format clean

deps:
	@scripts/install-deps

$(RELEASE)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release

run: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)
	@exec $(RELEASE)/mirvel

test: deps
	cmake -S . -B $(DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIRVEL_SANITIZE=ON
	cmake --build $(DEBUG) -j $(JOBS)
	ctest --test-dir $(DEBUG) -j $(JOBS) --output-on-failure --timeout 600
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIRVEL_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS) --target tsan_tests
	ctest --test-dir $(TSAN) -L tsan -j $(JOBS) --output-on-failure --timeout 600
	@$(MAKE) --no-print-directory fuzz-smoke

fuzz-smoke: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVEL_FUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers
	scripts/fuzz-smoke $(FUZZ) $(FUZZ_SECONDS)

bench: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)
	@for b in $(RELEASE)/*_bench; do echo "== $$b"; $$b || exit 1; done

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format-14 -i

clean:
	rm -rf build
