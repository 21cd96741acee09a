#!/usr/bin/env bash
# Opens the native window when the shell is built and a display is present; otherwise serves the
# page to a browser and says why.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/shell/quillmere
if [[ -x $bin && -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  exec "$bin"
fi
if [[ ! -x $bin ]]; then
  echo "The native shell is not built ($bin is missing): serving the interface to a browser instead."
else
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): serving the interface to a browser instead."
fi
exec node scripts/serve.mjs
