# The two set-up commands: `make run` starts the engine, `make test` runs every test.
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/.orvix-data

.PHONY: deps runtimes run test build-test build-release bench clean

deps:
	bash scripts/install-deps.sh

# ONNX Runtime, llama-server, whisper-cli and the small models, cached outside the tree.
runtimes: deps
	bash scripts/fetch-runtimes.sh

build-release: deps runtimes
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIX_TESTS=OFF -DORVIX_BENCH=ON
	cmake --build build-release -j $(JOBS)

build-test: deps runtimes
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=ON -DORVIX_BENCH=OFF
	cmake --build build -j $(JOBS)

run: build-release
	ORVIX_DATA_DIR=$${ORVIX_DATA_DIR:-$(DATA_DIR)} \
	ORT_DYLIB_PATH=$${ORT_DYLIB_PATH:-$$(bash scripts/fetch-runtimes.sh --print ort-lib)} \
	ORVIX_LLAMA_SERVER_BIN=$${ORVIX_LLAMA_SERVER_BIN:-$$(bash scripts/fetch-runtimes.sh --print llama-server)} \
	ORVIX_WHISPER_BIN=$${ORVIX_WHISPER_BIN:-$$(bash scripts/fetch-runtimes.sh --print whisper-cli)} \
	./build-release/orvix-engine

test: build-test
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build-release
	bash bench/run-all.sh build-release/bench

clean:
	rm -rf build build-release
