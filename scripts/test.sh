#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
# Tests that need a session bus or the credential store get one of their own.
exec dbus-run-session -- bash ../scripts/with-keyring.sh \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
