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

# Every phase runs whatever the one before it gave; the summary says how each went and how long it
# took, and the target fails if any phase failed.
TEST_PHASES := test-node test-browser test-shell test-sanitizers

test: setup-test
	@failed=0
	summary=()
	for phase in $(TEST_PHASES); do
	  echo "== $$phase"
	  started=$$SECONDS
	  if $(MAKE) --no-print-directory "$$phase"; then result=passed; else result=FAILED; failed=1; fi
	  summary+=("$$(printf '%-16s %-7s %5d s' "$$phase" "$$result" "$$((SECONDS - started))")")
	done
	echo "== summary"
	printf '%s\n' "$${summary[@]}"
	exit $$failed

# A test file that runs longer than this has hung (Node applies the limit to each file as a whole).
test-node:
	@node --test --test-timeout=300000 tests/node/

test-browser:
	@node --test --test-concurrency=1 --test-timeout=900000 tests/browser/

test-shell: shell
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
