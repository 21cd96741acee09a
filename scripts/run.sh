#!/usr/bin/env bash
# Opens the native window when the shell is built and a display is present; otherwise serves the page.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/shell/quillmere
if [[ -x $bin && -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  exec "$bin"
fi
[[ -x $bin ]] && echo "No display found: serving the interface to a browser instead."
exec node scripts/serve.mjs
