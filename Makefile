# make run   : set up, build and start Quillmere
# make test  : set up and run every test
# make bench : set up and run the benchmarks
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -eu -o pipefail -c
BUILD := build/shell

.PHONY: run test bench setup-run setup-test setup-bench shell test-node test-browser test-shell test-sanitizers serve

setup-run:   ; @scripts/setup.sh run
setup-test:  ; @scripts/setup.sh test
setup-bench: ; @scripts/setup.sh bench

shell:
	@if [[ -f shell/CMakeLists.txt ]]; then
	  cmake -S shell -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -Wno-dev >/dev/null
	  cmake --build $(BUILD) -j"$$(nproc)" -- --no-print-directory >/dev/null
	fi

run: setup-run shell
	@scripts/run.sh

serve: setup-run
	@node scripts/serve.mjs

test: setup-test shell
	@$(MAKE) --no-print-directory test-node test-browser test-shell test-sanitizers

test-node:
	@node --test tests/node/

test-browser:
	@node --test --test-concurrency=1 tests/browser/

test-shell:
	@if [[ -f $(BUILD)/CTestTestfile.cmake ]]; then ctest --test-dir $(BUILD) --output-on-failure; fi

# The shell's unit tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitizers:
	@if [[ -f shell/CMakeLists.txt ]]; then
	  cmake -S shell -B build/shell-asan -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -Wno-dev >/dev/null
	  cmake --build build/shell-asan -j"$$(nproc)" --target quillmere_tests -- --no-print-directory >/dev/null
	  build/shell-asan/quillmere_tests --gtest_brief=1
	fi

bench: setup-bench shell
	@node bench/run.mjs
