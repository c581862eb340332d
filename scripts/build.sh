#!/usr/bin/env bash
# Configures (once) and builds into ./build with Ninja; the build installs its npm packages from lock files.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja "$@"
fi
cmake --build build
