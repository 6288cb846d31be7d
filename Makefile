# Two entry points: `make run` and `make test`. Both install what is missing first.
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD_DIR = build/$(PRESET)
export CCACHE_SLOPPINESS = pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Where scripts/agent-clis keeps the agent CLIs; the tests look there too.
export KORVANE_NPM_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/korvane/npm
# Paths relative to the checkout, so clones and worktrees share cache entries.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all deps configure build run test asan bench fuzz fuzz-brief clean check-layers

all: build

deps:
	@scripts/setup-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET); fi

# What the last `make build` and `make test` cost, printed at the end of `make test`.
TIMINGS = $(BUILD_DIR)/timings.txt

build: configure
	@rm -f $(TIMINGS)
	@scripts/timed build $(TIMINGS) cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@scripts/install-desktop-entry "$(abspath $(BUILD_DIR))/korvane"
	$(BUILD_DIR)/korvane

test: build
	@scripts/check-layers
	@scripts/check-co-await
	@scripts/agent-clis >/dev/null || echo "agent CLIs could not be installed from npm; tests of the real tools will skip"
	@scripts/timed tests $(TIMINGS) ctest --preset $(PRESET) -j $(JOBS); status=$$?; \
	  echo "== cost ($(JOBS) jobs)"; cat $(TIMINGS); exit $$status

asan:
	$(MAKE) test PRESET=asan

bench:
	$(MAKE) build PRESET=release
	@for b in build/release/bench/korvane_bench_*; do echo "== $$b"; $$b; done

# The fuzz harnesses under clang's libFuzzer with ASan, each for
# FUZZ_RUNS inputs from its seed corpus (new finds go to build/fuzz/corpus/).
# `make fuzz-brief` runs each for TEST_FUZZ_RUNS inputs.
FUZZERS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
FUZZ_RUNS ?= 1000000
TEST_FUZZ_RUNS ?= 20000
fuzz: deps
	@if [ ! -f build/fuzz/build.ninja ]; then cmake --preset fuzz; fi
	cmake --build --preset fuzz -j $(JOBS) --target $(addprefix korvane_fuzz_,$(FUZZERS))
	@for f in $(FUZZERS); do \
	  mkdir -p build/fuzz/corpus/$$f; \
	  echo "== fuzz $$f: $(FUZZ_RUNS) runs"; \
	  build/fuzz/fuzz/korvane_fuzz_$$f -runs=$(FUZZ_RUNS) -max_len=4096 -print_final_stats=1 \
	    build/fuzz/corpus/$$f fuzz/corpus/$$f 2>build/fuzz/$$f.log || { tail -50 build/fuzz/$$f.log; exit 1; }; \
	  grep -E "^stat::number_of_executed_units|Done [0-9]+ runs" build/fuzz/$$f.log; \
	done

fuzz-brief:
	@$(MAKE) --no-print-directory fuzz FUZZ_RUNS=$(TEST_FUZZ_RUNS)

clean:
	rm -rf build

check-layers:
	@scripts/check-layers
	@scripts/check-co-await
