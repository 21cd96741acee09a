#!/usr/bin/env bash
# Without a display the shell must fail start-up with exit 101 and one exact line on stderr.
set -u
bin=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$bin" 2>"$err" >/dev/null
rc=$?
expected='error while running host application: cannot open display'
if [[ $rc -ne 101 ]]; then echo "exit code $rc, expected 101"; cat "$err"; exit 1; fi
if [[ "$(cat "$err")" != "$expected" ]]; then echo "stderr was:"; cat "$err"; echo "expected: $expected"; exit 1; fi
echo "exit 101 with: $expected"
