#!/usr/bin/env bash
# Formats the tree, or with --check reports each file that is not formatted and exits 1.
#
#   bash scripts/format.sh [--check] [--cpp | --frontend]
#
# C++ under src/, tests/ and bench/ (.cpp .hpp .h .inc) with clang-format-14 and .clang-format;
# TypeScript, JavaScript and CSS under frontend/ (.ts .tsx .mts .mjs .js .css) with the
# prettier of frontend/package-lock.json and frontend/.prettierrc.json.
# Left as written: files git ignores (node_modules, build folders), the generated
# frontend/src/contract/records.gen.ts (frontend/.prettierignore: its generator checks it byte for
# byte), third_party/ (lock files only), fixtures and golden files (none has these extensions), and
# the JavaScript test peers outside frontend/ (tests/**/*.mjs, the WhatsApp helper).
# CTest runs the check as format.cpp and format.frontend.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
cpp=1
frontend=1
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    --cpp) frontend=0 ;;
    --frontend) cpp=0 ;;
    *) echo "usage: $0 [--check] [--cpp | --frontend]" >&2; exit 2 ;;
  esac
done

CLANG_FORMAT=clang-format-14
PRETTIER=frontend/node_modules/.bin/prettier
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
status=0

# Tracked files and new ones not yet added, without the ignored ones.
list() { git ls-files --cached --others --exclude-standard -- "$@"; }

if ((cpp)); then
  command -v "$CLANG_FORMAT" >/dev/null || { echo "$CLANG_FORMAT is missing: bash scripts/install-deps.sh" >&2; exit 2; }
  mapfile -t files < <(list src tests bench | grep -E '\.(cpp|hpp|h|inc)$' | sort -u)
  if ((check)); then
    # Prints `path:line:col: error: code should be clang-formatted` for each place that differs.
    if ! printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 40 "$CLANG_FORMAT" --dry-run --Werror; then
      echo "C++ is not formatted: run bash scripts/format.sh --cpp" >&2
      status=1
    else
      echo "C++: ${#files[@]} files formatted"
    fi
  else
    printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 40 "$CLANG_FORMAT" -i
  fi
fi

if ((frontend)); then
  [ -x "$PRETTIER" ] || { echo "$PRETTIER is missing: build once (npm ci in frontend/)" >&2; exit 2; }
  mapfile -t files < <(list frontend | grep -E '\.(ts|tsx|mts|mjs|js|css)$' | sed 's|^frontend/||' | sort -u)
  if ((check)); then
    # Names each file that differs (`[warn] path`).
    if ! (cd frontend && "../$PRETTIER" --check --log-level warn "${files[@]}"); then
      echo "The front-end is not formatted: run bash scripts/format.sh --frontend" >&2
      status=1
    else
      echo "front-end: ${#files[@]} files formatted"
    fi
  else
    # A few layouts (a comment beside a wrapped expression) settle only on prettier's second pass.
    for _ in 1 2 3; do
      (cd frontend && "../$PRETTIER" --write --log-level warn "${files[@]}")
      (cd frontend && "../$PRETTIER" --check --log-level silent "${files[@]}") && break
    done
  fi
fi
exit "$status"
