#!/usr/bin/env bash
# Installs what is needed, builds, and starts Norvex on the embedded database.
# Without a display it runs on Qt's offscreen platform, so the endpoint still serves.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# The log and the 8-bit texts follow the locale; a bare C locale cannot hold Chinese.
[ -n "${LANG:-}${LC_ALL:-}" ] || export LANG=C.UTF-8
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
exec "${BUILD_DIR:-build}/bin/Norvex"
