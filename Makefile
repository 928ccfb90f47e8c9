# The two commands of the README: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
.DEFAULT_GOAL := run

FUZZ_SECONDS ?= 10
ARTIFACTS := $(CURDIR)/artifacts

.PHONY: run test deps build frontend test-frontend test-tsan-async fuzz-smoke test-asan test-tsan fuzz bench clean

deps:
	@./scripts/install-deps.sh
	@cd frontend && if [ ! -f node_modules/.installed ] || [ package-lock.json -nt node_modules/.installed ]; then \
	  npm ci --no-audit --no-fund && touch node_modules/.installed; fi

# The pages, built into frontend/dist (embedded by the desktop shell).
frontend: deps
	@cd frontend && npm run --silent build

build: frontend
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	./build/default/pelda-trova

test: build
	ctest --preset default
	$(MAKE) --no-print-directory test-tsan-async
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory test-frontend

# Page logic (Vitest) and the pages in Chromium (preview mode).
test-frontend: frontend
	cd frontend && npm test && npm run e2e

# The async primitives under ThreadSanitizer (the whole suite: `make test-tsan`).
test-tsan-async: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target async_test dispatcher_test
	ctest --preset tsan -R '^(async_test|dispatcher_test)\.'

# A few seconds of the JSON reader fuzzer on every run; `make fuzz FUZZ_SECONDS=600` for longer.
fuzz-smoke fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target json_reader_fuzz
	@mkdir -p build/fuzz/corpus-json
	./build/fuzz/tests/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  build/fuzz/corpus-json tests/fuzz/corpus/json

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	ctest --preset tsan

bench: build
	./build/default/bench/json_bench
	./build/default/bench/account/account_push_bench
	cd frontend && npm run bench

clean:
	rm -rf build artifacts
