#!/usr/bin/env bash
# Configures (once) and builds into ./build with Ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja "$@"
fi
cmake --build build
