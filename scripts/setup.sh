#!/usr/bin/env bash
# Installs what a target needs, only what is missing, and stays quiet when nothing is.
# Usage: scripts/setup.sh run|test|bench
set -euo pipefail
cd "$(dirname "$0")/.."

base=(nodejs npm)
shell_build=(cmake g++ make pkg-config libwebkit2gtk-4.1-dev libbrotli-dev brotli nlohmann-json3-dev googletest)
case "${1:-run}" in
  run)   want=("${base[@]}" "${shell_build[@]}") ;;
  test)  want=("${base[@]}" "${shell_build[@]}" chromium pngcheck python3 unzip xvfb xauth webkit2gtk-driver) ;;
  bench) want=("${base[@]}" "${shell_build[@]}" chromium python3 python3-numpy python3-opencv xvfb xauth webkit2gtk-driver) ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  # node may come from elsewhere than Debian's package; accept any working one
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# npm ci only when the lock changed since the last install
stamp=node_modules/.quillmere-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi

mkdir -p web/vendor
for f in three.module.js three.core.js; do
  cmp -s "node_modules/three/build/$f" "web/vendor/$f" || cp "node_modules/three/build/$f" "web/vendor/$f"
done
