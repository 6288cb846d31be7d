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

.PHONY: all deps configure build run test asan bench clean check-layers

all: build

deps:
	@scripts/setup-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET); fi

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@scripts/install-desktop-entry "$(abspath $(BUILD_DIR))/korvane"
	$(BUILD_DIR)/korvane

test: build
	@scripts/check-layers
	@scripts/agent-clis >/dev/null || echo "agent CLIs could not be installed from npm; tests of the real tools will skip"
	ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

bench:
	$(MAKE) build PRESET=release
	@for b in build/release/bench/korvane_bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build

check-layers:
	@scripts/check-layers
