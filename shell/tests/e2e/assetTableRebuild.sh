#!/usr/bin/env bash
# The embedded table follows the interface folder: after a file is deleted and another renamed,
# a rebuild holds exactly the files that are there.
# Usage: assetTableRebuild.sh <shell source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/web/css"
echo '<!doctype html>' > "$work/web/index.html"
echo 'export {};' > "$work/web/keep.js"
echo 'export {};' > "$work/web/gone.js"
echo 'body {}' > "$work/web/css/old-name.css"

build() {
  cmake --build "$work/build" --target quillmere-asset-keys -j"$(nproc)" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
  "$work/build/tests/e2e/quillmere-asset-keys"
}
expect() {
  local got
  got=$(build)
  if [[ $got != "$1" ]]; then printf 'table holds:\n%s\nexpected:\n%s\n' "$got" "$1"; exit 1; fi
}

# No optimisation and no debug information: the table is what is checked, and the core library is
# compiled from nothing on every run.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=None -DQUILLMERE_WEB_ROOT="$work/web" -Wno-dev >/dev/null
expect $'/css/old-name.css\n/gone.js\n/index.html\n/keep.js'
rm "$work/web/gone.js"
mv "$work/web/css/old-name.css" "$work/web/css/new-name.css"
expect $'/css/new-name.css\n/index.html\n/keep.js'
echo "the table follows a deleted and a renamed file"
