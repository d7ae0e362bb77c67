# Front door over CMake presets. `make test` works on a fresh Debian 12 machine.
.PHONY: deps build run test bench asan tsan fuzz clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60

deps:
	@scripts/install-deps

build: deps
	@test -f build/build.ninja || cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# Builds the optimised binaries and starts the terminal client, which starts the
# backend; options go in ARGS, e.g. make run ARGS="--provider local --model NAME".
run: deps
	@test -f build/release/build.ninja || cmake --preset release >&2
	@cmake --build --preset release -j $(JOBS) --target tolva-chat >&2
	@exec build/release/tolva-chat $(ARGS)

# T=<filter> runs only the tests whose names match it (ctest -R), e.g. make test T=FsTest.
test: build
	ctest --preset dev $(if $(T),-R '$(T)')

bench: deps
	@test -f build/release/build.ninja || cmake --preset release >&2
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

asan: deps
	@test -f build/asan/build.ninja || cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

tsan: deps
	@test -f build/tsan/build.ninja || cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan (build/fuzz) and runs
# each for FUZZ_SECONDS. New inputs go to build/fuzz/corpus/<target>, crashes to
# build/fuzz/crashes; the committed seeds in tests/fuzz/corpus are only read.
fuzz: deps
	@test -f build/fuzz/build.ninja || cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for t in build/fuzz/tests/fuzz/*_fuzz; do \
	  name=$$(basename $$t); \
	  mkdir -p build/fuzz/corpus/$$name build/fuzz/crashes; \
	  echo "== $$name: $(FUZZ_SECONDS) s"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=build/fuzz/crashes/$$name- \
	    build/fuzz/corpus/$$name tests/fuzz/corpus/$$name; \
	done

clean:
	rm -rf build
