# The two commands of the README: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
.DEFAULT_GOAL := run

FUZZ_SECONDS ?= 10
ARTIFACTS := $(CURDIR)/artifacts

.PHONY: run test deps build frontend e2e-deps test-frontend test-tsan-async fuzz-smoke test-asan test-tsan fuzz bench clean

deps:
	@./scripts/install-deps.sh

# The front end's Vite build, embedded by the build below when frontend/package.json exists
# (otherwise the shell embeds its own small page). Rebuilt when its sources change.
FRONTEND_SOURCES := $(shell test -f frontend/package.json && find frontend -path frontend/node_modules -prune -o -path frontend/dist -prune -o -path frontend/test-results -prune -o -type f -print 2>/dev/null)
frontend/node_modules/.package-lock.json: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
frontend/dist/index.html: frontend/node_modules/.package-lock.json $(FRONTEND_SOURCES)
	cd frontend && npm run build
frontend: deps
	@if [ -f frontend/package.json ]; then $(MAKE) --no-print-directory frontend/dist/index.html; fi

# playwright-core for the browser tests, pinned by tests/e2e/browser/package-lock.json.
tests/e2e/browser/node_modules/.package-lock.json: tests/e2e/browser/package-lock.json
	cd tests/e2e/browser && npm ci --no-audit --no-fund
e2e-deps: deps tests/e2e/browser/node_modules/.package-lock.json

build: deps frontend
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# Opens the main window; needs a display (`xvfb-run make run` without one).
run: build
	./build/default/pelda-trova

# Every suite of the default build, the desktop test under its own Xvfb (screenshots in
# artifacts/screenshots/desktop/), the browser tests, the pages against the real program (in
# Chromium, and in their windows: artifacts/screenshots/desktop-pages/), the concurrent parts under
# ThreadSanitizer, a few seconds of the JSON reader, SQL gate and URL parser fuzzers, and the pages' own tests.
test: build e2e-deps
	ctest --preset default
	$(MAKE) --no-print-directory test-tsan-async
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory test-frontend

# Page logic (Vitest) and the pages in Chromium (preview mode).
test-frontend: frontend
	cd frontend && npm test && npm run e2e

# The async primitives, the dispatcher, the IPC router, the store flow, the host-key questions, the
# API requests' cancellation, the session registry, a terminal session's I/O loop against a real
# server, the capture proxies (all but the 50 MiB transfer, slow there) and the transfer manager
# under ThreadSanitizer (the whole suite: `make test-tsan`).
test-tsan-async: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target async_test dispatcher_test shell_router_test store_updates_test ssh_store_test api_commands_test tsan_glib_race ssh_registry_test ssh_session_test capture_proxy_test capture_lifecycle_test ssh_transfer_unit_test json_reader_test
	ctest --preset tsan -R '^((async_test|dispatcher_test|shell_router_test|store_updates_test|api_commands_test|ssh_registry_test|ssh_transfer_unit_test)\..*|ssh_store_test\.HostKeyDecisions\..*|ssh_session_test\.SshSessions\.(ConnectEcho|AnUnacknowledged|DestroyingTheWindow).*|capture_lifecycle_test\..*|capture_proxy_test\.(DecryptingProxy|WebSocketRelay|PlainProxy\.(AbsoluteForm|OriginForm|Tunnels|Failures|StopEnds)).*|json_reader_test\.JsonValuePool\..*|tsan_glib_race)$$'

# A few seconds of the JSON reader, SQL gate and URL parser fuzzers on every run;
# `make fuzz FUZZ_SECONDS=600` for longer.
fuzz-smoke fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target json_reader_fuzz sql_gate_fuzz url_fuzz sftp_packet_fuzz
	@mkdir -p build/fuzz/corpus-json build/fuzz/corpus-sql build/fuzz/corpus-url build/fuzz/corpus-sftp
	./build/fuzz/tests/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  build/fuzz/corpus-json tests/fuzz/corpus/json
	./build/fuzz/tests/sql_gate_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  build/fuzz/corpus-sql tests/fuzz/corpus/sql
	./build/fuzz/tests/url_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 \
	  build/fuzz/corpus-url tests/fuzz/corpus/url
	./build/fuzz/tests/sftp_packet_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build/fuzz/corpus-sftp

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	ctest --preset tsan

bench: build
	@./scripts/install-deps.sh --bench
	./build/default/bench/json_bench
	./build/default/bench/account/account_push_bench
	./build/default/bench/database/database_query_bench
	./build/default/bench/api/api_request_bench
	./build/default/bench/ssh/ssh_pty_bench
	./build/default/bench/ssh/ssh_transfer_bench
	./build/default/bench/capture/capture_proxy_bench
	./bench/shell/startup.sh ./build/default/pelda-trova-selftest
	./build/default/bench/shell/shell_bench
	cd frontend && npm run bench
	node bench/frontend/database.mjs
	node bench/frontend/ssh.mjs
	cd frontend && node ../bench/frontend/api.mjs

clean:
	rm -rf build artifacts
