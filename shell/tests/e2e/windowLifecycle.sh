#!/usr/bin/env bash
# The shipped binary opens "Quillmere Brenlow" at 1400 x 900 and exits 0 once that window closes.
set -u
bin=$1 xwindow=$2
err=$(mktemp)
trap 'rm -f "$err"; [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null' EXIT
"$bin" 2>"$err" >/dev/null &
pid=$!
size=$("$xwindow" "Quillmere Brenlow" 60000) || { echo "window not found"; cat "$err"; exit 1; }
if [[ $size != 1400x900 ]]; then echo "window is $size, expected 1400x900"; exit 1; fi
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "still running 20 s after the close request"; exit 1; fi
wait "$pid"
rc=$?
pid=
if [[ $rc -ne 0 ]]; then echo "exit code $rc after closing, expected 0"; cat "$err"; exit 1; fi
if grep -q 'web-process-terminated' "$err"; then echo "web process died:"; cat "$err"; exit 1; fi
echo "window $size, exit 0 after close"
