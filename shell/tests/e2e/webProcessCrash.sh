#!/usr/bin/env bash
# A web process that dies under the page is reported on stderr; the window can still be closed.
set -u
bin=$1 xwindow=$2
err=$(mktemp)
trap 'rm -f "$err"; [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null' EXIT
"$bin" 2>"$err" >/dev/null &
pid=$!
for _ in $(seq 1 300); do
  web=$(ps -o pid=,comm= --ppid "$pid" | awk '$2 ~ /^WebKitWebProces/ {print $1}')
  [[ -n $web ]] && break
  sleep 0.1
done
if [[ -z $web ]]; then echo "no web process appeared"; cat "$err"; exit 1; fi
sleep 1  # let the page start loading
kill -KILL "$web"  # JSC catches SIGSEGV itself; a kill is a crash all the same
for _ in $(seq 1 100); do grep -q 'web-process-terminated' "$err" && break; sleep 0.1; done
expected="web-process-terminated: the page's web process crashed"
if ! grep -qx "$expected" "$err"; then echo "stderr lacks: $expected"; cat "$err"; exit 1; fi
"$xwindow" "Quillmere Brenlow" 20000 >/dev/null || { echo "window gone after the crash"; exit 1; }
wait "$pid"
rc=$?
pid=
[[ $rc -eq 0 ]] || { echo "exit code $rc after closing, expected 0"; cat "$err"; exit 1; }
echo "reported: $expected"
