#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then, when the run was the full
# one (no ctest arguments) and VF_SKIP_SANITIZE is not 1, the sanitizer run (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
# Tests that need a session bus or the credential store get one of their own.
(cd build && dbus-run-session -- bash ../scripts/with-keyring.sh \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@")
if [ $# -eq 0 ] && [ "${VF_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh
fi
