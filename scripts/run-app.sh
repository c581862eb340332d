#!/usr/bin/env bash
# Installs what is missing, builds and starts the application (under Xvfb without a display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
app=build/src/app/veldra-fenn
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a dbus-run-session -- "$app" "$@"
fi
exec "$app" "$@"
