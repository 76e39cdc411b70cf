# The two set-up commands: `make run` starts the engine, `make test` runs every test.
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/.orvix-data
# The binary `make run` starts.
RUN_ENGINE ?= ./build-release/orvix-engine

.PHONY: deps runtimes run serve test test-2cores test-1core build-test build-test-only build-release bench fuzz clean

deps:
	bash scripts/install-deps.sh

# ONNX Runtime, llama-server, whisper-cli and the small models, cached outside the tree.
runtimes: deps
	bash scripts/fetch-runtimes.sh

build-release: deps runtimes
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIX_TESTS=OFF -DORVIX_BENCH=ON
	cmake --build build-release -j $(JOBS)

build-test: deps runtimes build-test-only

# The sanitizer test build is compiled with Clang where it is installed (make deps installs it): its
# unoptimised, instrumented code compiles in about half the time GCC takes. The compilers are taken when
# the build folder is first configured; TEST_CC=gcc TEST_CXX=g++ in a fresh folder builds it with GCC.
TEST_CC ?= $(if $(shell command -v clang 2>/dev/null),clang,cc)
TEST_CXX ?= $(if $(shell command -v clang++ 2>/dev/null),clang++,c++)
build-test-only:
	CC=$(TEST_CC) CXX=$(TEST_CXX) \
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=ON -DORVIX_BENCH=OFF
	cmake --build build -j $(JOBS)

# The engine's environment: the data directory and the fetched runtimes, each
# unless already set.
ENGINE_ENV = ORVIX_DATA_DIR=$${ORVIX_DATA_DIR:-$(DATA_DIR)} \
	ORT_DYLIB_PATH=$${ORT_DYLIB_PATH:-$$(bash scripts/fetch-runtimes.sh --print ort-lib)} \
	ORVIX_LLAMA_SERVER_BIN=$${ORVIX_LLAMA_SERVER_BIN:-$$(bash scripts/fetch-runtimes.sh --print llama-server)} \
	ORVIX_WHISPER_BIN=$${ORVIX_WHISPER_BIN:-$$(bash scripts/fetch-runtimes.sh --print whisper-cli)} \
	ORVIX_PYTHON=$${ORVIX_PYTHON:-$$(test -x /usr/bin/python3 && echo /usr/bin/python3)}

# `make run` and `make serve` write only the engine's own lines on standard
# output: the build and the set-up write to standard error, and no recipe line
# is echoed. RUN_BUILD and SERVE_BUILD are the make arguments of what is built
# first (nothing when empty); the fetched OCR and voice-activity models are then
# placed into the data directory.
RUN_BUILD ?= build-release
run:
	@$(if $(RUN_BUILD),$(MAKE) --no-print-directory $(RUN_BUILD) >&2)
	@bash scripts/place-models.sh "$${ORVIX_DATA_DIR:-$(DATA_DIR)}" >&2
	@$(ENGINE_ENV) \
	exec $(RUN_ENGINE)

# `serve` as `make run` starts the engine: same data directory, environment and
# models, with SERVE_ARGS after it; by default it serves loopback HTTP on a
# free port and stays up with no client. Its "ready" line comes first.
SERVE_ARGS ?= --http 127.0.0.1:0 --idle-exit 0
SERVE_BUILD ?= build-release
serve:
	@$(if $(SERVE_BUILD),$(MAKE) --no-print-directory $(SERVE_BUILD) >&2)
	@bash scripts/place-models.sh "$${ORVIX_DATA_DIR:-$(DATA_DIR)}" >&2
	@$(ENGINE_ENV) \
	exec $(RUN_ENGINE) serve $(SERVE_ARGS)

# Ends with how long the build and the suite took.
test: deps runtimes
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory build-test-only || exit 1; \
	built=$$(date +%s); \
	(cd build && ctest --output-on-failure -j $(JOBS) --timeout 600); status=$$?; \
	finished=$$(date +%s); \
	echo "make test: build $$((built - start)) s, suite $$((finished - built)) s, total $$((finished - start)) s" \
	  "($$(nproc) usable core(s), JOBS=$(JOBS))"; \
	exit $$status

# The suite as on the smallest machines: pinned to two cores, or to one.
test-2cores:
	taskset -c 0,1 $(MAKE) test JOBS=2

test-1core:
	taskset -c 0 $(MAKE) test JOBS=1

# Each fuzz target for FUZZ_SECONDS (default 60) in a separate clang build with
# libFuzzer; a finding is saved into the target's corpus under fuzz/corpus/.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIX_FUZZ=ON \
	  -DORVIX_TESTS=OFF -DORVIX_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	bash fuzz/run-all.sh build-fuzz $(FUZZ_SECONDS)

bench: build-release
	bash bench/run-all.sh build-release/bench

clean:
	rm -rf build build-release build-fuzz
