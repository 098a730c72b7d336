# Entry points. `make run` and `make test` install what is missing first (scripts/setup).
# `make run` and `make desktop` build what a person runs: the release preset (optimised, no debug
# information) in build/release. `make build`, `make test` and `make bench` build the developer
# preset, or the CI preset where CI is set. PRESET names another for any of them
# (`make run PRESET=dev` keeps a developer's own build).
PRESET_GIVEN := $(filter-out undefined,$(origin PRESET))
PRESET ?= $(if $(CI),ci,dev)
run desktop: PRESET := $(if $(PRESET_GIVEN),$(PRESET),$(if $(CI),ci,release))
# Expanded where it is used, so a target's own PRESET holds for it and its prerequisites.
BUILD_DIR = build/$(PRESET)
JOBS ?= $(shell nproc)
# The tests wait on pages, engines and windows about half their time: at one test a core, two
# cores stood idle half of a two-core run. So ctest runs four tests more than there are cores (an
# eighth of the suite on two cores took 345 s at two, 227 s at four, 212 s at six; on 15 cores the
# whole suite took as long at 30 as at 15); the pools of cmake/test_resources.cmake still hold
# engines, browsers and displays to their shares.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 4 )))

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: setup configure build run desktop test bench fuzz format clean

# `make run` and `make desktop` also install the larger chat model a person's first start adopts
# (a target's variable holds for its prerequisites); `make test` and `make setup` do without it.
SETUP_ARGS ?=
run desktop: SETUP_ARGS += --user-model
setup:
	bash scripts/setup $(SETUP_ARGS)

# The query file asks CMake for the code model that the layering check reads.
configure:
	mkdir -p $(BUILD_DIR)/.cmake/api/v1/query && touch $(BUILD_DIR)/.cmake/api/v1/query/codemodel-v2
	cmake --preset $(PRESET) > /dev/null

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# The headless node on 127.0.0.1:18000 (SIVO_SERVER_PORT moves it); builds only the node.
run: setup configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target sivora
	SIVO_HEADLESS=1 $(BUILD_DIR)/src/app/sivora

# The desktop window (needs a display): the node inside, the page signed in as the owner.
desktop: setup configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target sivora-desktop
	$(BUILD_DIR)/src/app/desktop/window/sivora-desktop

test: setup build
	ctest --preset $(PRESET) -j $(TEST_JOBS)

bench: setup build
	bash bench/run_bench.sh $(BUILD_DIR)

# The libFuzzer targets (tests/fuzz), each run for FUZZ_SECONDS on a core of its own; clang 19 and
# libFuzzer are installed only here, never by `make setup`. The targets link the production
# libraries, so the fuzz build is configured over the whole tree and needs what the set-up
# installs (the fuzz build preset then builds only the targets and the libraries they link).
FUZZ_SECONDS ?= 600
fuzz: setup
	bash scripts/setup_fuzz
	cmake --preset fuzz > /dev/null
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run_fuzz build/fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
