#!/usr/bin/env bash
# Lints the tree and exits 1 on any finding, printed as `path:line:col: check: message`.
#
#   bash scripts/lint.sh cpp [--build DIR] [--jobs N] [--area NAME...] [FILE...]
#                                              clang-tidy-16 over src/ (.clang-tidy), or src/NAME/
#   bash scripts/lint.sh frontend [FILE...]    eslint over frontend/src (eslint.config.js)
#
# The C++ lint needs a configured build (its compile_commands.json and generated headers). It
# remembers the files it found clean (scripts/clang_tidy.py, in ${XDG_CACHE_HOME:-~/.cache}/
# veldra-fenn/clang-tidy), so a second run checks only what changed. CTest runs it as lint.cpp.*
# (one entry per group of areas) and the front-end's as lint.frontend. Mend a finding, or suppress
# that one place with the reason: `// NOLINT(check): why` / `// NOLINTNEXTLINE(check): why` in C++,
# `// eslint-disable-next-line rule -- why` in TypeScript.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-}
shift || true
case "$what" in
  cpp) exec python3 scripts/clang_tidy.py "$@" ;;
  frontend)
    cd frontend
    [ -x node_modules/.bin/eslint ] || { echo "frontend/node_modules is missing: build once (npm ci in frontend/)" >&2; exit 2; }
    if [ $# -eq 0 ]; then set -- src; else set -- "${@#frontend/}"; fi
    exec node_modules/.bin/eslint --max-warnings 0 -f ./eslint-lines.js "$@" ;;
  *) echo "usage: $0 cpp|frontend [...]" >&2; exit 2 ;;
esac
